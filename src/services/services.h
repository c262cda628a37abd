// The background services: routines that run at their own intervals, and restarts that wait for their time.
#pragma once

#include "platform/types.h"

// Runs what is due at `now`, in ticks. From the background task.
void services_update(u32 now);
