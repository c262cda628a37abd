// The switches of RAID offload and the accelerated path, and the step into dumb-HBA mode.
#include "ris/offload.h"

#include "bkgnd/background.h"
#include "cache/cache.h"
#include "ciss/config_table.h"
#include "core/drive_params.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/api.h"
#include "parse/parse_task.h"
#include "ris/queries.h"

bool vol_raid_offload_enabled[MAX_UNITS];
bool vol_accel_io_path_enabled[MAX_UNITS];
bool vol_accel_io_path_handles_changed[MAX_UNITS];

namespace {

// Acts on the unit, or on each for ALL_UNITS, if it is in use. An action may sleep, so that is asked anew each time.
template <typename Action>
void for_units(u8 unit, Action action)
{
    for (u8 each = 0; each < MAX_UNITS; each++) {
        if ((unit == ALL_UNITS || unit == each) && unit_in_use(each))
            action(each);
    }
}

u32 drives_of(u8 unit)
{
    return serving_map(current_layout(unit)) | serving_map(*get_logical_data(unit));
}

// The path is switched drive by drive, so units that share a drive stand and fall together.
bool linked_units_allow_offload(u8 unit)
{
    u32 drives = serving_map(current_layout(unit));
    for (u8 other : units_in_use()) {
        if ((drives_of(other) & drives) != 0 && !vol_raid_offload_enabled[other])
            return false;
    }
    return true;
}

void switch_path_on(u8 unit)
{
    section_guard guard;
    if (!linked_units_allow_offload(unit))
        return;
    if (set_drives_accelerated_access(unit, true, false) != 0) {
        set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_ATTENTION);
        return;
    }
    vol_accel_io_path_enabled[unit] = true;
    set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_CHANGED);
}

void switch_path_off(u8 unit)
{
    section_pause pause;
    if (set_drives_accelerated_access(unit, false, true) != 0)
        return;
    vol_accel_io_path_enabled[unit] = false;
    set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_CHANGED);
}

bool is_accelerated_through(u8 unit, u32 drive)
{
    return vol_accel_io_path_enabled[unit] && drive_in_unit(drive, unit);
}

// A save that another task has under way still reads the image.
void drop_configuration()
{
    section_guard guard;
    while (save_ris_busy) {
        section_pause pause;
        OS_sleep(1);
    }
    ris_image* image = global_ris;
    global_ris = nullptr;
    guard.leave();
    free_ris_memory(image);
}

} // namespace

bool get_raid_offload_configured(u8 unit)
{
    return global_ris != nullptr && unit < MAX_UNITS && (current_layout(unit).more_unit_flags & UNIT_RAID_OFFLOAD) != 0;
}

bool get_raid_offload_enabled(u8 unit)
{
    return unit < MAX_UNITS && vol_raid_offload_enabled[unit];
}

bool get_raid_accel_io_path_enabled(u8 unit)
{
    return unit < MAX_UNITS && vol_accel_io_path_enabled[unit];
}

void set_accel_host_event_notification(u32 events)
{
    section_guard guard;
    ciss_cfg_tbl.event_notify |= events;
}

bool is_device_in_raid_offload_unit(u32 drive)
{
    for (u8 unit : units_in_use()) {
        if (is_accelerated_through(unit, drive))
            return true;
    }
    return false;
}

void set_raid_accel_io_path_handle_changed(u32 drive)
{
    for (u8 unit : units_in_use()) {
        if (is_accelerated_through(unit, drive))
            vol_accel_io_path_handles_changed[unit] = true;
    }
}

u8 set_drives_accelerated_access(u8 unit, bool enable, bool wait)
{
    u32 drives = 0;
    for_units(unit, [&](u8 each) { drives |= drives_of(each); });

    u8 result = 0;
    for (u8 drive : set_bits(drives & present_drives())) {
        if (PAL_API_SetAccelAccess(drive, enable, wait) != 0) {
            result = ACCEL_ACCESS_REFUSED;
            continue;
        }
        while (!enable && wait && PAL_API_GetAccelPathIoCount(drive) != 0)
            OS_sleep(1);
    }
    return result;
}

void set_volume_accelerated_io_path_enabled(u8 unit, bool enable)
{
    for_units(unit, [&](u8 each) {
        if (enable == vol_accel_io_path_enabled[each] && !vol_accel_io_path_handles_changed[each])
            return;
        if (enable)
            switch_path_on(each);
        else
            switch_path_off(each);
        vol_accel_io_path_handles_changed[each] = false;
    });
}

void disable_accel_all_units_in_array(u8 unit)
{
    if (!unit_in_use(unit))
        return;
    u32 drives = drives_of(unit);
    for_units(ALL_UNITS, [&](u8 other) {
        if ((drives_of(other) & drives) == 0 || !vol_raid_offload_enabled[other])
            return;
        if (other == unit)
            vol_raid_offload_enabled[unit] = false;
        set_volume_accelerated_io_path_enabled(other, false);
    });
}

void set_volume_raid_offload_enabled(u8 unit, bool enable)
{
    for_units(unit, [&](u8 each) {
        if (!enable) {
            disable_accel_all_units_in_array(each);
        } else if (!vol_raid_offload_enabled[each] || !vol_accel_io_path_enabled[each]) {
            vol_raid_offload_enabled[each] = true;
            if (get_raid_offload_configured(each))
                set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_ATTENTION);
        }
    });
}

void update_volume_raid_offload(u8 unit)
{
    for (u8 each = 0; each < MAX_UNITS && global_ris != nullptr; each++) {
        if (unit != ALL_UNITS && unit != each)
            continue;
        if (unit_in_use(each)) {
            set_volume_raid_offload_enabled(each, false);
        } else {
            vol_raid_offload_enabled[each] = false;
            vol_accel_io_path_enabled[each] = false;
        }
    }
}

void dumb_hba_mode_start(logical_request& request)
{
    UART_Print("Entering dumb-HBA mode\n");
    if (global_ris == nullptr)
        return;

    quiesce_other_host_requests(&request, true);
    cache_stop_flushing();
    set_volume_raid_offload_enabled(ALL_UNITS, false);
    background_suspend();
    drop_configuration();
    background_resume();
}
