// The periodic checks of the drives.
#pragma once

#include "platform/types.h"

// Reads a solid-state drive's wear, and logs the events that it calls for.
void check_ssd_drive_usage(u32 drive);
