// Polled waits. A stall busy-waits with interrupts off or in a timer and sleeps a tick elsewhere, so a wait is bounded
// both by its count of polls and by the time those polls would take when they busy-wait.
#pragma once

#include "os/clock.h"
#include "platform/types.h"

constexpr u32 MICROSECONDS_PER_TICK = 1'000'000 / TICKS_PER_SECOND;
constexpr u32 STALL_US = 500; // between two polls of the IOC

template <typename Done>
bool poll_until(u32 polls, u32 stall_us, Done done)
{
    const u64 budget_us = u64{polls} * stall_us;
    const u32 budget_ticks = static_cast<u32>((budget_us + MICROSECONDS_PER_TICK - 1) / MICROSECONDS_PER_TICK);
    const u32 start = OS_time_get();
    for (u32 poll = 0;; poll++) {
        if (done())
            return true;
        if (poll >= polls || OS_time_get() - start > budget_ticks)
            return false;
        OS_StallExecution(stall_us);
    }
}
