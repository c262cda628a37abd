// The order in which the background loop serves the long operations, and the idle rule of surface analysis.
#include "bkgnd/long_operation.h"

namespace {

constexpr u32 DEFAULT_SURFACE_DELAY = 150;
constexpr u32 TWO_DAYS = 17'280'000; // ticks
constexpr u32 THREE_DAYS = 25'920'000;
constexpr u32 EIGHT_HOURS = 2'880'000;
// After two days without a finished pass the default delay shrinks: the idle time needed is this over the ticks since.
constexpr u32 OVERDUE_IDLE_NUMERATOR = 1'296'000'000;

constexpr u32 tenths(u32 ticks)
{
    return ticks / 10;
}

// A running operation of priority 0 skips the pass while the host has been busy within the last tick.
bool gives_way_to_host(const long_operation_inputs& in, u8 priority)
{
    return in.idle_ticks == 0 && in.logical_io_count != 0 && priority == 0;
}

bool mon_perf_may_run(const long_operation_inputs& in, bool host_quiet)
{
    return !in.mp_command_pending && !in.mon_perf_after_hotplug_delayed && (in.force_mon_perf || host_quiet);
}

bool expansion_step_wanted(const long_operation_inputs& in)
{
    if (in.rebuild_running)
        return false;
    if (in.expand_running)
        return !gives_way_to_host(in, in.expand_priority);
    return in.expand_needed && in.expand_disable_code == 0; // a start is never held back
}

// Past the rebuild and the erase, which an expansion in progress passes over.
long_operation after_rebuild_and_erase(const long_operation_inputs& in)
{
    if (expansion_step_wanted(in))
        return long_operation::EXPAND;
    if (in.mon_perf_needed && mon_perf_may_run(in, in.idle_ticks != 0 && in.logical_io_count == 0))
        return long_operation::MON_PERF;
    return long_operation::NONE;
}

bool rebuild_step_wanted(const long_operation_inputs& in)
{
    const bool running_and_held = in.rebuild_running && gives_way_to_host(in, in.rebuild_priority);
    if (in.rebuild_needed || in.rebuild_units_remaining != 0 || in.rebuild_running)
        return !running_and_held;
    return false;
}

// Tenths of a second since the loop's last step after which surface analysis runs regardless of the host; 0 for none.
u32 step_interval_limit(const surface_inputs& in)
{
    if (in.first_pass)
        return in.delay / 15;
    return in.ticks_since_last_pass > THREE_DAYS ? in.delay : 0;
}

bool surface_due(const surface_inputs& in)
{
    const u32 idle = tenths(in.idle_ticks);
    if (in.delay == 1 || idle > in.delay)
        return true;
    if (in.first_pass && (idle != 0 || in.ticks_since_last_pass >= EIGHT_HOURS))
        return true;
    if (in.delay == DEFAULT_SURFACE_DELAY && in.ticks_since_last_pass > TWO_DAYS &&
        idle > OVERDUE_IDLE_NUMERATOR / in.ticks_since_last_pass)
        return true;
    const bool limited = in.first_pass || in.ticks_since_last_pass > THREE_DAYS;
    return limited && tenths(in.ticks_since_last_step) >= step_interval_limit(in);
}

} // namespace

long_operation choose_long_operation(const long_operation_inputs& in)
{
    if (in.host_waiting_on_expanding_stripe)
        return long_operation::EXPAND;
    if ((in.mon_perf_after_hotplug || in.mon_perf_running) &&
        mon_perf_may_run(in, in.idle_ticks > 1 && in.logical_io_count == 0))
        return long_operation::MON_PERF;
    if (in.drive_test_needed)
        return long_operation::DRIVE_TEST;
    if (in.expand_running)
        return after_rebuild_and_erase(in);
    if (rebuild_step_wanted(in))
        return long_operation::REBUILD;
    if (in.erase_needed)
        return long_operation::ERASE;
    return after_rebuild_and_erase(in);
}

surface_decision decide_surface_analysis(const surface_inputs& in)
{
    if (in.delay == 0 || in.switched_off)
        return {false, 0};
    if (surface_due(in))
        return {true, 0};
    return {false, in.delay - tenths(in.idle_ticks)};
}
