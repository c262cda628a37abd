// A device that arrives while the controller runs. A drive is brought up, placed in its bay and given back the device
// index that it had, since the configuration and the bay tables name drives by index; a configured drive that the
// configuration holds as failed is taken back into its units and rebuilt. A drive that does not fit its units is
// failed.
//
// Runs in PAL_EVENT, one event at a time, and sleeps in every command, which uses the task's reserved requests and
// buffer. Positions, presence and the configuration change only inside the section.
#include "core/hot_plug.h"

#include "bkgnd/erase.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "core/expander.h"
#include "core/hot_plug_bays.h"
#include "core/internal_command.h"
#include "core/send.h"
#include "encl/carrier.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "encl/ses.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "parse/event.h"
#include "resource/request_status.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "wire/scsi.h"

namespace {

// A drive is left alone for so long after its arrival, so that it has settled in its bay.
constexpr u32 SETTLE_TICKS = 15 * TICKS_PER_SECOND;

// A box index that names a record of the box table.
bool names_box(u32 box)
{
    return box <= MAX_BOXES;
}

bool names_position(u32 parent)
{
    return parent <= LAST_MGMT_DEVICE;
}

bool is_end_device(u32 device)
{
    return !drive_params[device].non_disk_device_present && pal_device(device).is_sas_or_sata();
}

void let_settle(u32 device)
{
    const u32 age = OS_time_get() - pal_device(device).time_added;
    if (age < SETTLE_TICKS)
        OS_sleep(SETTLE_TICKS - age);
}

void take_box_of_parent(u32 device, u16 parent)
{
    drive_params[device].box_index = pal_extension(parent).box_index;
}

// A drive behind expanders is in the box of the first of its parents that is an enclosure device.
void find_box_behind_expanders(u32 device)
{
    const PALDeviceInfo& info = pal_device(device);
    if (info.active().hops <= 1)
        return;
    auto is_enclosure = [](u16 parent) {
        return names_position(parent) && drive_params[parent].non_disk_device_present;
    };
    if (is_enclosure(info.active().parent))
        return take_box_of_parent(device, info.active().parent);
    for (u8 path = 0; path < MAX_PATHS; path++) {
        if (path != info.active_path && info.has_path(path) && is_enclosure(info.Path[path].parent))
            return take_box_of_parent(device, info.Path[path].parent);
    }
}

// Answers the device index that the drive has from now on. The index that it leaves keeps the memory of its bay.
u32 take_persistent_position(u32 device, u8 earlier_bay)
{
    section_guard guard;
    u32 position = PAL_MGR_MoveHotAddedDevToPersistentPos(device);
    if (PALMGR.zoning() && position < PALMGR.device_count)
        position = search_for_missing_drive_replacement(static_cast<u8>(position), earlier_bay);
    if (position != device) {
        get_drive_params_pre_spinup(device, nullptr, hot_plug_buffer);
        drive_params[device].phys_bay_in_box = earlier_bay;
        drive_params[device].drive_installed = false;
    }
    return position;
}

bool is_startable(const drive_parameters& drive)
{
    const u8 peripheral = drive.inquiry().peripheral;
    return drive.init_failure_reason == DRIVE_FAIL_NONE &&
           (peripheral == TYPE_DISK || peripheral == TYPE_TAPE || peripheral == TYPE_OPTICAL);
}

void check_carrier(u32 drive)
{
    const drive_parameters& params = drive_params[drive];
    if (params.authentic_qx_vexcar == CARRIER_UNKNOWN || params.authentic_qx_vexcar == CARRIER_NOT_AUTHENTIC)
        log_event(EVENT_DRIVE_NOT_AUTHENTIC, drive, params.authentic_qx_vexcar, configured(drive), spared(drive),
                  params.position_word());
    else
        save_vexcar_tray_data(drive, DRIVE_FAIL_NONE, TRAY_SAVE_INSTALLED, 0);
}

void count_insertion_in_bay(u32 drive)
{
    const drive_parameters& params = drive_params[drive];
    const bool bay_by_element = !directly_attached(pal_device(drive)) && !PALMGR.zoning();
    const u32 bay = params.phys_bay_in_box != 0 ? params.phys_bay_in_box
                    : bay_by_element            ? params.ses_array_elem_index
                                                : 0;
    if (!names_box(params.box_index))
        return;
    enclosure& box = sas_enclosure[params.box_index];
    if (box.in_use && bay != 0 && bay <= box.bay_count && box.bay_device_map != nullptr)
        box.bay_device_map[bay - 1]++;
}

void note_kind_of_drive(u32 drive)
{
    const u16 mask = static_cast<u16>(1u << (drive % 16));
    if (pal_device(drive).DevType == DEV_SATA)
        possibly_kc_drive[drive / 16] |= mask;
    else
        possibly_kc_drive[drive / 16] &= static_cast<u16>(~mask);
}

// A configured drive that does not fit its units is failed: too small, or of the wrong kind.
void check_fit(u32 drive)
{
    if (!valid_replacement_type(static_cast<u8>(drive)))
        return fail_drive(drive, hot_request, DRIVE_FAIL_HOT_PLUG_WRONG_TYPE);
    u64 needed = 0;
    if (!valid_replacement_size(static_cast<u8>(drive), &needed) &&
        request_failed(set_drive_capacity(drive, needed, hot_request, hot_plug_buffer)))
        fail_drive(drive, hot_request, DRIVE_FAIL_HOT_PLUG_TOO_SMALL);
}

// The drive that the configuration holds as failed has come back: it is rebuilt in every unit that it serves.
void take_back_returning_drive(u32 drive)
{
    section_guard guard;
    fail_outstanding_drive_requests(drive);
    global_ris->array_config.remap_data.remapped_blocks[drive] = 0;
    if (pal_device(drive).path_count == 1)
        PALMGR.set_flags(MGR_PATH_CHANGED);
    for (u8 unit : units_in_use()) {
        const bool member = drive_in_unit(drive, unit);
        const bool spare = spare_for_unit(drive, unit);
        if (!member && !spare)
            continue;
        unit_config& layout = current_layout(unit);
        if (drive_being_rebuilt(drive))
            set_volume_state(layout, VOLUME_NEEDS_REBUILD);
        set_drive_state(layout, drive, DRIVE_REBUILDING);
        if (member && (layout.volume_state == VOLUME_RPI_ONGOING || layout.volume_state == VOLUME_RPI_PENDING))
            RPI_add_drive(drive, unit);
        update_logical_unit_state(unit);
        if (spare)
            activate_spare_needed(unit);
    }
    guard.leave();
    update_drive_leds_in_background();
    save_ris();
    rebuild_needed = true;
}

// Answers false when the hot plug ends here.
bool take_in_configured_drive(u32 drive)
{
    if (drive_params[drive].sanitize_state == SANITIZE_RESUMED) {
        hot_plug_spinup_drive = NO_DRIVE;
        update_drive_leds(drive);
        return false;
    }
    check_fit(drive);
    if (drive_params[drive].drive_present && read_unlocked(global_ris->array_config.drive_state[drive]) == DRIVE_FAILED)
        take_back_returning_drive(drive);
    return true;
}

// Answers false when the hot plug ends here.
bool take_in_present_drive(u32 drive)
{
    drive_parameters& params = drive_params[drive];
    check_carrier(drive);
    update_dev_tbl_in_ris(drive);
    erase_abort(ALL_UNITS, drive, ERASE_ABORT_DRIVE_INSERTED);
    count_insertion_in_bay(drive);
    params.hot_plugs++;
    note_kind_of_drive(drive);
    if (params.drive_present) {
        if (params.sanitize_state == SANITIZE_RESUMED) {
            section_guard guard;
            params.drive_present = false;
        } else {
            read_hot_plugged_mp_data(drive, hot_request, hot_logical);
        }
    }
    return !configured(drive) || take_in_configured_drive(drive);
}

void take_in_other_device(u32 device)
{
    if (!drive_params[device].non_disk_device_present)
        return;
    if (pal_device(device).DevType == DEV_SES)
        return ses_handle_sep_enclosure_hotplug(device, SEP_ARRIVED);
    drive_params[device].hot_plugs++;
    if (configured(device))
        fail_drive(device, nullptr, DRIVE_FAIL_HOT_PLUG_NOT_A_DISK);
}

// Who the device is, where it is, and the index it keeps from now on, which it answers.
u32 identify_and_place(u32 device)
{
    drive_parameters& arrived = drive_params[device];
    arrived.sanitize_state = SANITIZE_HOT_PLUG;
    const u8 earlier_bay = arrived.phys_bay_in_box;
    get_drive_params_pre_spinup(device, hot_request, hot_plug_buffer);
    arrived.phys_bay_in_box = 0;
    find_box_behind_expanders(device);
    if (is_end_device(device))
        update_present_map(device, true);

    const u32 drive = take_persistent_position(device, earlier_bay);
    if (PALMGR.zoning() && is_end_device(drive)) {
        if (const u16 parent = pal_device(drive).active().parent; names_position(parent))
            PAL_CO_GetExpanderParams(parent);
        ses_update_enclosure_drive_presentmap(drive, BAY_FILLED);
    }
    return drive;
}

void end_hot_plug(u32 drive)
{
    if (drive_params[drive].sanitize_state == SANITIZE_HOT_PLUG)
        drive_params[drive].sanitize_state = SANITIZE_NONE;
    hot_plug_spinup_drive = NO_DRIVE;
}

} // namespace

void handle_device_hot_plug(u32 device)
{
    if (pal_device(device).DevType == DEV_EXPANDER)
        return handle_expander_hot_plug(device);
    if (pal_device(device).DevType == DEV_SES && names_position(pal_device(device).active().parent))
        take_box_of_parent(device, pal_device(device).active().parent);

    // A firmware that is stopping wakes its tasks early, also from the waits for their commands, and sends no more: a
    // bring-up that it cuts short takes the drive neither in nor out.
    let_settle(device);
    if (threads_should_stop)
        return;
    const u32 drive = identify_and_place(device);
    hot_plug_spinup_drive = drive;
    if (threads_should_stop)
        return end_hot_plug(drive);

    drive_parameters& params = drive_params[drive];
    if (is_startable(params)) {
        restart_drive(drive, hot_plug_buffer, nullptr); // fails a drive that does not come up
        check_device_fw_update_needed(drive);
    } else if (params.init_failure_reason != DRIVE_FAIL_NONE && !params.drive_present &&
               !params.non_disk_device_present && !is_drive_params_set_for_sanitizing(drive)) {
        // Its bring-up failed before it could be started: it is failed as one that does not come up would be. A member
        // that is reported again while it leaves would otherwise stay in its units as sound, though nothing serves
        // it any more, and its removal, which fails only a present drive, would leave it so.
        fail_drive(drive, nullptr, params.init_failure_reason);
    }
    if (threads_should_stop)
        return end_hot_plug(drive);
    if (params.drive_present || is_drive_params_set_for_sanitizing(drive)) {
        if (!take_in_present_drive(drive))
            return;
    } else {
        take_in_other_device(drive);
    }
    end_hot_plug(drive);
    update_drive_leds(drive);
}
