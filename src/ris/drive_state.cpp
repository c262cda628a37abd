// Records what has become of a drive, in the drive's record and in every unit that it serves.
#include "ris/drive_state.h"

#include "bkgnd/erase.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/send.h"
#include "core/sense_info.h"
#include "encl/carrier.h"
#include "encl/leds.h"
#include "encl/ses.h"
#include "hw/nvram.h"
#include "log/decode.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/media_errors.h"
#include "parse/tape.h"
#include "resource/io_path.h"
#include "resource/physical_request.h"
#include "ris/load.h"
#include "ris/queries.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "ris/unit_state.h"

bool verbose_drive_failure;
bool dst_running[MAX_DRIVES];
u32 dst_start_time[MAX_DRIVES];

namespace {

constexpr u8 BACKGROUND_SHORT_SELF_TEST = 0x20;

void log_drive_event(event_kind kind, u8 drive, u8 reason)
{
    log_event(kind, drive, reason, configured(drive), spared(drive), drive_params[drive].position_word());
}

void request_spares_for(u8 drive)
{
    for (u8 unit : units_in_use()) {
        if (drive_in_unit(drive, unit))
            activate_spare_needed(unit);
    }
}

void publish_change()
{
    if (ris_load_complete)
        save_ris();
    update_drive_leds_in_background();
}

// Returns whether any unit had a use for the drive.
bool withdraw_from_units(u8 drive)
{
    for (logical_unit& unit : global_ris->array_config.units) {
        set_drive_state(unit.current, drive, DRIVE_FAILED);
        set_drive_state(unit.pre_expansion, drive, DRIVE_FAILED);
    }

    bool involved = false;
    for (u8 unit : units_in_use()) {
        if (!drive_in_unit(drive, unit) && !drive_in_old_unit(drive, unit) && !spare_for_unit(drive, unit))
            continue;
        involved = true;
        if (current_layout(unit).volume_state != VOLUME_LOOSE_CABLE)
            update_logical_unit_state(unit);
    }
    request_spares_for(drive);
    return involved;
}

// ---- Failure

void print_failure_details(u8 drive, const physical_request* request)
{
    UART_Print("Drive serial number .. : %16s\n", drive_params[drive].serial_number);
    if (request == nullptr)
        return;

    UART_Print("Drive CDB ............ :");
    for (u8 byte : request->cdb)
        UART_Print(" 0x%X", byte);
    UART_Print("\n");

    sense_info sense = get_sense_info(*request);
    u8 fru = request->iop_sense.fixed.fru_code;
    u8 unique = request->iop_sense.bytes[sizeof(fixed_sense_data)]; // the first byte that is the maker's own
    UART_Print("Sense code ........... : 0x%X - %u\n", sense.asc, sense.asc);
    UART_Print("Sense key ............ : 0x%X - %u\n", sense.key, sense.key);
    UART_Print("Sense fru code ....... : 0x%X - %u\n", fru, fru);
    UART_Print("Sense qualifier ...... : 0x%X - %u\n", sense.ascq, sense.ascq);
    UART_Print("Sense product unique . : 0x%X - %u\n", unique, unique);
}

void forget_enclosure_processor(u8 device)
{
    u8 box = drive_params[device].box_index;
    if (box < MAX_BOXES) {
        if (box_is_managed_by_ses(box))
            ses_handle_sep_enclosure_hotplug(device, SEP_FAILED);
    } else if ((pal_device(device).DevFlags & DEV_FLAG_BEHIND_ONBOARD) == 0) { // such a one has no box
        sob_warning("Fail device: SEP box number exceeded maximum box=%u\n", box);
    }
}

void mark_absent(u8 drive, u8 reason)
{
    drive_parameters& params = drive_params[drive];
    if (params.drive_present) {
        log_drive_event(EVENT_DRIVE_FAILED, drive, reason);
        save_vexcar_tray_data(drive, reason, TRAY_SAVE_FAILURE, 0);
        params.drive_present = false;
        params.offline = false;
        erase_abort(NO_UNIT, drive, ERASE_ABORT_DRIVE_FAILED);
    } else if (params.inquiry().peripheral == TYPE_TAPE) {
        clear_tape_drive_params(drive);
    } else if (params.non_disk_device_present) {
        params.non_disk_device_present = false;
        if (pal_device(drive).DevType == DEV_SES)
            forget_enclosure_processor(drive);
    }
}

void record_failure(u8 drive, u8 reason)
{
    clear_dev_entry_in_ris(drive);
    global_ris->array_config.failure_reason[drive] = reason;
    if (withdraw_from_units(drive)) {
        RPI_remove_drive(drive, ALL_UNITS);
        publish_change();
    }
}

u8 send_last_command(u8 drive, physical_request& request, u8 opcode, u8 param)
{
    request.request_type = PHYSICAL_SCSI;
    return run_internal_command({.opcode = opcode, .drive = drive, .param = param, .physical = &request});
}

// Leaves the drive a record of its failure, then has it test itself or stops it. Returns whether it stays reachable.
bool take_leave(u8 drive, physical_request& request, u8 reason)
{
    section_pause pause;
    const PALDeviceInfo& device = pal_device(drive);

    if (device.is_sas_or_sata() || device.DevType == DEV_PARALLEL_SCSI) {
        if (dst_running[drive])
            return true;
        bool recorded = !request_failed(save_acl_data(drive, request, reason));
        if (recorded && (drive_params[drive].supported_log_page_flags & HAS_LOG_SELF_TEST) != 0 &&
            !request_failed(send_last_command(drive, request, SCSI_SEND_DIAGNOSTIC, BACKGROUND_SHORT_SELF_TEST))) {
            dst_start_time[drive] = OS_time_get();
            dst_running[drive] = true;
            return true;
        }
    }
    send_last_command(drive, request, SCSI_START_STOP_UNIT, PARAM_IMMEDIATE);
    return nvram_drives_exposed();
}

// ---- Return

u8 reason_to_stay_offline(u8 drive)
{
    if (!valid_replacement_type(drive))
        return DRIVE_FAIL_RETURNED_WRONG_TYPE;
    return valid_replacement_size(drive, nullptr) ? DRIVE_FAIL_NONE : DRIVE_FAIL_RETURNED_TOO_SMALL;
}

void rejoin_units(u8 drive)
{
    for (u8 unit : units_in_use()) {
        bool is_spare = spare_for_unit(drive, unit);
        if (!is_spare && !drive_in_unit(drive, unit))
            continue;
        unit_config& layout = current_layout(unit);
        if (drive_being_rebuilt(drive))
            set_volume_state(layout, VOLUME_NEEDS_REBUILD);
        set_drive_state(layout, drive, DRIVE_REBUILDING);
        update_logical_unit_state(unit);
        if (is_spare)
            activate_spare_needed(unit);
    }
}

} // namespace

void fail_drive(u32 drive, physical_request* request, u8 reason)
{
    if (drive >= MAX_DRIVES) {
        UART_Print("Fail device: Invalid drive number D%03u\n", drive);
        return;
    }
    if (drive_params[drive].is_sanitizing())
        erase_set_fail_sanitize_drive(drive);
    if (verbose_drive_failure)
        print_failure_details(drive, request);
    if (reason == DRIVE_FAIL_NONE) {
        UART_Print("Fail device: Caller did not specify failure reason!\n");
        reason = DRIVE_FAIL_UNSPECIFIED;
    }
    if ((IoPathVars.diags_options & DIAG_NO_DRIVE_FAILURE) != 0)
        return;

    UART_Print(unchecked_format("Fail device: D%03u PR=0x%08p - reason code 0x%X %s\n"), drive, request, reason,
               decodeDriveFailureReason(reason));
    mark_absent(drive, reason);

    section_guard guard;
    fail_outstanding_drive_requests(drive);
    delete_all_media_errors(drive);
    drive_params[drive].init_failure_reason = reason;
    if (global_ris != nullptr)
        record_failure(drive, reason);

    bool can_be_told = request != nullptr && (pal_device(drive).DevState & DEV_STATE_GONE) == 0;
    if (!can_be_told || !take_leave(drive, *request, reason))
        take_out_of_service(drive);
    update_drive_leds(drive);
}

void predictive_fail_drive(u32 drive)
{
    if (drive >= MAX_DRIVES) {
        UART_Print("Predictive fail device: Invalid drive number D%03u\n", drive);
        return;
    }
    if (global_ris != nullptr && (global_ris->ctlr.drive_cfg_flags & DCF_FAIL_ON_PREDICTION) != 0) {
        fail_drive(drive, nullptr, DRIVE_FAIL_PREDICTIVE);
        return;
    }

    drive_parameters& params = drive_params[drive];
    section_guard guard;
    if (!params.drive_present || params.predictive_failure_logged)
        return;
    UART_Print("Predictive fail device: D%03u\n", drive);
    params.predictive_failure_logged = true;
    log_drive_event(EVENT_DRIVE_FAILURE_IMMINENT, drive, DRIVE_FAIL_PREDICTIVE);
    request_spares_for(drive);
    publish_change();
    guard.leave();

    if (params.predictive_failure_save_tray_data) {
        params.predictive_failure_save_tray_data = false;
        save_vexcar_tray_data(drive, DRIVE_FAIL_NONE, TRAY_SAVE_PREDICTION, params.predictive_failure_ascq);
    }
}

void drive_go_offline(u8 drive, u8 reason)
{
    UART_Print("Taking drive offline: D%03u - offline reason code 0x%02X\n", drive, reason);

    drive_parameters& params = drive_params[drive];
    section_guard guard;
    if (params.drive_present) {
        log_drive_event(EVENT_DRIVE_OFFLINE, drive, reason);
        params.offline = true;
        params.init_failure_reason = reason;
    }
    if (global_ris != nullptr && withdraw_from_units(drive))
        publish_change();
    update_drive_leds(drive);
}

void drive_go_online(u8 drive)
{
    drive_parameters& params = drive_params[drive];
    section_guard guard;
    if (!params.drive_present || !params.offline)
        return;

    bool is_wanted = drive_in_unit(drive, ALL_UNITS) || spared(drive);
    if (u8 reason = reason_to_stay_offline(drive); is_wanted && reason != DRIVE_FAIL_NONE) {
        params.init_failure_reason = reason;
        global_ris->array_config.failure_reason[drive] = reason;
        return;
    }

    params.offline = false;
    log_drive_event(EVENT_DRIVE_REENABLED, drive, params.init_failure_reason);
    if (!is_wanted)
        return;

    global_ris->array_config.remap_data.remapped_blocks[drive] = 0;
    rejoin_units(drive);
    guard.leave();
    save_ris();
    rebuild_needed = true;
}
