// The kernel tick, sleeps and busy-waits, timers and the wall clock.
#pragma once

#include "platform/types.h"

constexpr u32 HZ = 100; // ticks a second
constexpr u64 MAX_TIMER_TICKS = 0x3FFFFFFF;

struct timer_list {
    void (*function)(uintptr_t data); // runs in timer context, never beside itself, and must not sleep
    uintptr_t data;
};

struct wall_time {
    u64 seconds; // since 1970
    u32 microseconds;
};

extern "C" {
u64 get_jiffies(); // ticks since the host started
wall_time get_wall_time();

void sleep_ticks(u64 ticks); // until that many ticks have begun
void msleep(u32 milliseconds);
void udelay(u32 microseconds); // busy-waits, so it is allowed anywhere

// Arms the timer for the tick `expires`, or for the next tick when that has begun. Answers 1 when it was armed
// already, else 0; a timer whose function is running is not armed.
int mod_timer(timer_list* timer, u64 expires);
bool timer_pending(const timer_list* timer);
// Disarms the timer and spins until its function, if it runs on another CPU, has returned. Answers as mod_timer does.
int del_timer_sync(timer_list* timer);
}
