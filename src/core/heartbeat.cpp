// The heartbeat: the firmware's housekeeping, once a second, in the master timer's context.
//
// It holds the firmware-wide section from start to end and never sleeps, so the tasks, the completion path and the
// interrupts see each of its seconds whole. Its order matters: a time-out that expires asks for an abort or a reset,
// and both are sent in the same heartbeat.
#include "core/heartbeat.h"

#include "bkgnd/drive_health.h"
#include "cache/write_limits.h"
#include "ciss/transport.h"
#include "cli/console.h"
#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "core/send.h"
#include "core/timeout.h"
#include "monitor/fault_injection.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "monitor/statistics.h"
#include "os/date_time.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"

namespace {

constexpr u8 SECONDS_PER_SERVICE_MINUTE = 60;

u8 service_time_count;

void count_down_monitor_collection()
{
    if (mon_perf_after_hotplug_delayed != 0 && --mon_perf_after_hotplug_delayed == 0)
        mon_perf_after_hotplug = true;
}

void count_service_minutes()
{
    if (++service_time_count < SECONDS_PER_SERVICE_MINUTE)
        return;
    service_time_count = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        if (drive_params[drive].drive_present)
            mp_add(drive, MP_SERVICE_MINUTES, 1);
}

void end_due_freezes()
{
    if (PALMGR.frozen_devices == 0)
        return;
    for (u32 device = 0; device < NO_DEVICE; device++)
        check_device_iofreeze_timeout(device);
}

} // namespace

void heartbeat_task(void* /*unused*/)
{
    if (thread_exit())
        return;
    section_guard guard;

    rtc_tick();
    one_sec_tick++;
    HAL_API_CISS_Heartbeat();
    adjust_vol_max_write_cache_lines();
    if (fault_injection_enabled)
        fault_injection_tick();
    count_down_monitor_collection();
    count_service_minutes();
    pms_timer_tick();

    bus_reset_tick();
    end_due_freezes();
    timeout_tick();

    check_for_cli_input();
    check_for_emp_command();
}
