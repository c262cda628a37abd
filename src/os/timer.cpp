// One-shot timers and the master tick, on the host's timers.
#include "os/timer.h"

#include "log/log.h"
#include "os/clock.h"
#include "os/firmware_entry.h"
#include "platform/string.h"
#include "util/bits.h"

// start_master_tick sets it. OS_Timer_Tick looks at it before arming the next tick, and
// OS_RequestTimerCall before arming a timer, so clearing it stops both.
shared_flag tmr_running;

namespace {

constexpr u32 MICROSECONDS_PER_MILLISECOND = 1000;
constexpr u32 MILLISECONDS_PER_TICK = 10;

u32 total_time; // atomic

// After the master timer's creation, only its own function touches these.
os_timer* timer_tick_timer_ptr;
u32 ticks_count_down;
bool in_OS_Timer_Tick;

os_timer& timer_of(uintptr_t data)
{
    return *reinterpret_cast<os_timer*>(data); // NOLINT(performance-no-int-to-ptr)
}

bool arm_for_next_tick(os_timer& master)
{
    int error = mod_timer(&master.kernel_timer, get_jiffies() + 1);
    if (error != 0)
        UART_Print("mod_timer failed, error is %x\n", error);
    return error == 0;
}

void OS_Timer_Tick(uintptr_t data)
{
    if (in_OS_Timer_Tick) {
        UART_Print("OS_Timer_Tick: Already executing this function, but not yet done\n");
        return;
    }
    os_timer& master = timer_of(data);
    OS_AtomicDwordIncrement(&total_time);
    in_OS_Timer_Tick = true;
    // With a period of 3 the function runs on the ticks 3, 6, 9. The period must be at least 1,
    // since a count that starts at 0 wraps on the first decrement.
    if (--ticks_count_down == 0) {
        ticks_count_down = master.period;
        if (!run_in_firmware([&] { master.function(nullptr); }))
            return; // the firmware has stopped for good: no next tick
    }
    if (!tmr_running || arm_for_next_tick(master))
        in_OS_Timer_Tick = false;
}

void expire(uintptr_t data)
{
    const os_timer& timer = timer_of(data);
    run_in_firmware([&] { timer.function(timer.argument); });
}

// The tick can fire as soon as it is armed, so the flag, period, handler and countdown are set
// first. OS_Timer_Tick replaces the `expire` that OS_timer_create has put in.
os_status start_master_tick(os_timer& master, u32 period_ticks)
{
    tmr_running = true;
    master.period = period_ticks;
    master.kernel_timer.function = OS_Timer_Tick;
    ticks_count_down = period_ticks;
    timer_tick_timer_ptr = &master;
    return arm_for_next_tick(master) ? OS_SUCCESS : OS_FAILURE;
}

u64 ticks_of_delay(u32 delay_us)
{
    if (static_cast<s32>(delay_us) < 0)
        return MAX_TIMER_TICKS;
    // Cuts to whole milliseconds, then rounds up to ticks: 25,000 µs is 25 ms and becomes 3 ticks,
    // while 999 µs becomes 0.
    return divide_up(delay_us / MICROSECONDS_PER_MILLISECOND, MILLISECONDS_PER_TICK);
}

} // namespace

u32 OS_time_get()
{
    return atomic_read(&total_time);
}

// Overwrites the whole record, so the timer must not be armed. The record's address becomes the
// callback's data, so it must stay in place while the timer is in use. The name is compared here
// and not kept.
os_status OS_timer_create(os_timer* timer, const char* name, os_timer_function function, void* argument,
                          u32 period_ticks)
{
    *timer = {.created = true,
              .function = function,
              .argument = argument,
              .kernel_timer = {expire, reinterpret_cast<uintptr_t>(timer)},
              .period = 0};
    if (name != nullptr && vmk_Strcmp(name, MASTER_TIMER_NAME) == 0)
        return start_master_tick(*timer, period_ticks);
    return OS_SUCCESS;
}

os_status OS_RequestTimerCall(os_timer* timer, u32 delay_us)
{
    if (!tmr_running)
        return OS_SUCCESS;
    if (timer == nullptr || !timer->created || timer->function == nullptr) {
        UART_Print("tav: OS_RequestTimerCall: invalid timer 0x%p\n", timer);
        return OS_FAILURE;
    }
    // mod_timer would move a pending expiry. A timer whose function is running is no longer
    // pending, so that function can arm it again.
    if (timer_pending(&timer->kernel_timer)) {
        UART_Print("OS_RequestTinerCall: returning taking no action. timer=%p delay=%d\n", timer, delay_us);
        return OS_SUCCESS;
    }
    int error = mod_timer(&timer->kernel_timer, get_jiffies() + ticks_of_delay(delay_us));
    if (error != 0) {
        UART_Print("tav: OS_RequestTimerCall: mod_timer for timer 0x%p failed, error is 0x%x\n", timer, error);
        return OS_FAILURE;
    }
    return OS_SUCCESS;
}

// Not for use in the timer's own function: del_timer_sync would wait for its caller.
os_status OS_timer_deactivate(os_timer* timer)
{
    del_timer_sync(&timer->kernel_timer);
    return OS_SUCCESS;
}

void OS_master_timer_delete()
{
    if (timer_tick_timer_ptr != nullptr)
        OS_timer_deactivate(timer_tick_timer_ptr);
}
