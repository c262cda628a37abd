// The hardware layer's timers. There is no hardware behind them: time comes from the host kernel.
#pragma once

#include "platform/types.h"

u32 HAL_API_Timer_Init();
u32 HAL_API_Timer_SetOneShot();
// The kernel's ticks times 1000; wraps.
u32 HAL_API_Timer_ReadLPTimer();
// Does not wait inside the section.
u32 HAL_API_Timer_Delay(u32 microseconds);
