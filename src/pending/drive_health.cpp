// Stand-in: a controller without a watch on the wear of solid-state drives.
#include "bkgnd/drive_health.h"

void check_ssd_drive_usage(u32 /*drive*/) {}

blink_request blink_data;
u32 blink_start_time;
bool drive_test_needed;

bool mon_perf_needed;
bool mon_perf_running;
bool mon_perf_after_hotplug;
u8 mon_perf_after_hotplug_delayed;
u32 bmp_physical_drive;

// With no data to collect, a pass ends as soon as it is asked for.
void mon_perf()
{
    mon_perf_needed = false;
    mon_perf_running = false;
    mon_perf_after_hotplug = false;
    bmp_physical_drive = 0;
}

// Nothing is read, so no drive is known to be too hot.
void check_for_drive_overheated(u32 /*drive*/) {}
