// One-shot timers, and the master tick that drives the clock and the heartbeat.
//
// A timer's function runs in timer context, outside the section, and must not sleep.
#pragma once

#include "os/atomic.h"
#include "os/status.h"
#include "platform/time.h"

using os_timer_function = void (*)(void* argument);

// The caller owns the record.
struct os_timer {
    bool created;
    os_timer_function function;
    void* argument;
    timer_list kernel_timer;
    u32 period; // in ticks; the master timer's only
};

// The timer of this name starts at once and calls its function every period. Any other waits for OS_RequestTimerCall.
constexpr char MASTER_TIMER_NAME[] = "TOTimer";

// From the master timer's creation until teardown. No timer is armed outside that time.
extern shared_flag tmr_running;

os_status OS_timer_create(os_timer* timer, const char* name, os_timer_function function, void* argument,
                          u32 period_ticks = 0);
// Calls the function once, after the delay. A timer that is armed already keeps its earlier time.
os_status OS_RequestTimerCall(os_timer* timer, u32 delay_us);
// Also waits for a running function to return, so the caller holds nothing that the function takes.
os_status OS_timer_deactivate(os_timer* timer);

// For teardown, once `tmr_running` is clear. Waits for a tick that is running.
void OS_master_timer_delete();
