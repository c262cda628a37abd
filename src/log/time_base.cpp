// Starts the hardware layer's time base.
#include "log/time_base.h"

#include "hal_norvik/timer.h"
#include "log/log.h"

u64 tb_timer_freq;

void Timer_Init()
{
    if (u32 result = HAL_API_Timer_Init(); result != 0)
        UART_Print("Timer_Init failed ret=%u, tb_timer_freq=0x%llX\n", result, tb_timer_freq);
}
