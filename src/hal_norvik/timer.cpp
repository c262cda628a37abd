/*
 * Passes clock reads and stalls on to the OS layer; the calls that return a status report 0, even
 * when a delay was skipped.
 */
#include "hal_norvik/timer.h"

#include "os/clock.h"
#include "os/section.h"

u32 HAL_API_Timer_Init()
{
    return 0;
}

u32 HAL_API_Timer_SetOneShot()
{
    return 0;
}

u32 HAL_API_Timer_ReadLPTimer()
{
    return OS_LP_Timer();
}

u32 HAL_API_Timer_Delay(u32 microseconds)
{
    if (!in_section())
        OS_StallExecution(microseconds);
    return 0;
}
