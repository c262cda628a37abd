// Which long operation the background loop takes a step of, and when surface analysis may run.
//
// Both are pure decisions over a snapshot of flags, so that the loop reads its inputs once per pass.
#pragma once

#include "platform/types.h"

enum class long_operation : u8 {
    NONE, // then spin-down of idle spares and, if the host allows, surface analysis
    EXPAND,
    MON_PERF,
    DRIVE_TEST,
    REBUILD,
    ERASE,
};

struct long_operation_inputs {
    u32 idle_ticks; // since host I/O was last seen
    u32 logical_io_count;
    bool force_mon_perf; // a pass has waited for more than 40 minutes
    bool host_waiting_on_expanding_stripe;
    bool mon_perf_after_hotplug;
    bool mon_perf_running;
    bool mon_perf_needed;
    bool mon_perf_after_hotplug_delayed;
    bool mp_command_pending;
    bool drive_test_needed;
    bool rebuild_needed;
    u32 rebuild_units_remaining;
    bool rebuild_running;
    u8 rebuild_priority; // 0 gives way to the host
    bool erase_needed;
    bool expand_running;
    bool expand_needed;
    u8 expand_disable_code;
    u8 expand_priority;
};

long_operation choose_long_operation(const long_operation_inputs& in);

struct surface_inputs {
    u32 delay;         // tenths of a second of host idle time; 0 never, 1 whenever possible
    bool switched_off; // by the diagnostic options, or while the configuration waits for the host
    u32 idle_ticks;
    bool first_pass;
    u32 ticks_since_last_pass; // since the last pass over a unit ended
    u32 ticks_since_last_step; // since the loop last called surface analysis
};

struct surface_decision {
    bool needed;
    u32 countdown; // tenths of a second that the host must still stay idle
};

surface_decision decide_surface_analysis(const surface_inputs& in);
