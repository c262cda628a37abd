// The hardware layer's time base.
#pragma once

#include "platform/types.h"

// In Hz. Stays 0 on a board whose time comes from the host.
extern u64 tb_timer_freq;

// For start-up. A failure is only logged.
void Timer_Init();
