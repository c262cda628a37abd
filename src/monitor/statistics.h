// Performance statistics. Callers count only while `IoPathVars.pms_running` is set.
#pragma once

#include "platform/types.h"

// Time spent waiting for the DMA engine, in units of the low-power timer.
void pms_count_transfer_wait(u32 duration);
