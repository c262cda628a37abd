// The firmware's clock, sleeps and short delays. A tick is 10 ms.
#pragma once

#include "os/status.h"

constexpr u32 TICKS_PER_SECOND = 100;

// Master ticks since start-up; wraps after 497 days. It runs slow while a heartbeat is long.
u32 OS_time_get();
// The host's ticks times 1000, cut to 32 bits.
u32 OS_LP_Timer();

// The host's wall clock: its seconds, and the microseconds within the second.
u64 OS_sys_time_get();
u32 ReadTBTimer();

struct os_calendar_time {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
};

// Always OS_FAILURE: the platform has no battery-backed clock.
os_status OS_time_get_rtc(os_calendar_time* time);

// A caller inside the section is outside it for the sleep.
os_status OS_sleep(u32 ticks);
os_status OS_thread_relinquish(); // one tick

// Allowed anywhere. On the SAS board, a caller that may sleep sleeps one tick in place of more than 100 microseconds.
os_status OS_StallExecution(u32 microseconds);
