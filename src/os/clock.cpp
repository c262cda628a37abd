// The host's clocks, sleeps and busy-waits. The firmware's own clock goes with the master tick, in timer.cpp.
#include "os/clock.h"

#include "os/feature_flags.h"
#include "os/firmware_entry.h"
#include "os/section.h"
#include "platform/time.h"

static_assert(TICKS_PER_SECOND == HZ);

namespace {

constexpr u32 LP_TIMER_UNITS_PER_TICK = 1000;
constexpr u32 LONGEST_SAS_BUSY_WAIT_US = 100;

} // namespace

u32 OS_LP_Timer()
{
    return static_cast<u32>(get_jiffies() * LP_TIMER_UNITS_PER_TICK);
}

u64 OS_sys_time_get()
{
    return get_wall_time().seconds;
}

u32 ReadTBTimer()
{
    return get_wall_time().microseconds;
}

os_status OS_time_get_rtc(os_calendar_time* /*time*/)
{
    return OS_FAILURE;
}

os_status OS_sleep(u32 ticks)
{
    section_pause pause;
    sleep_ticks(ticks);
    leave_if_stopped_for_good();
    return OS_SUCCESS;
}

os_status OS_thread_relinquish()
{
    return OS_sleep(1);
}

os_status OS_StallExecution(u32 microseconds)
{
    bool may_sleep = !irqs_disabled() && !in_interrupt();
    if (found_sas_adapter && microseconds > LONGEST_SAS_BUSY_WAIT_US && may_sleep)
        sleep_ticks(1);
    else
        udelay(microseconds);
    return OS_SUCCESS;
}
