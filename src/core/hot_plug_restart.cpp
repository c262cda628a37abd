// Spinning a drive up again after it arrived, was erased or took new firmware, and reading what it is like now.
//
// A drive that does not come up is failed with the reason its bring-up found, unless the firmware stopped meanwhile.
// Every command waits; none is sent inside the section.
#include "core/drive_bringup.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "core/internal_command.h"
#include "core/sense_info.h"
#include "encl/enclosure.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "resource/logical_request.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "wire/scsi.h"

namespace {

constexpr u8 LED_CONTROL_DEFAULT = 0xA0;
constexpr u32 LED_STATE_DEFAULT = 1;

constexpr u32 SENSE_PROBE_LENGTH = 4;
constexpr u32 START_TRIES = 3;
constexpr u32 START_SECONDS = 45;
constexpr u32 START_SECONDS_AFTER_TIMEOUT = 8;
constexpr u32 START_RETRY_TICKS = 50;

struct restart {
    u32 drive;
    physical_request& physical;
    logical_request& logical;
    u8* buffer;

    drive_parameters& params() const { return drive_params[drive]; }
    bool is_disk() const { return params().inquiry().peripheral == TYPE_DISK; }

    u8 send(u8 opcode, u32 length = 0, u8 param = 0) const
    {
        return run_internal_command({.opcode = opcode,
                                     .drive = static_cast<u16>(drive),
                                     .param = param,
                                     .buffer = length != 0 ? buffer : nullptr,
                                     .length = length,
                                     .logical = &logical,
                                     .physical = &physical});
    }
};

// Answers whether a REQUEST SENSE succeeded. A device that cannot be reached, or a command that timed out, is not
// asked a third time.
bool ask_for_sense(const restart& work)
{
    u8 result = work.send(SCSI_REQUEST_SENSE, SENSE_PROBE_LENGTH);
    if (request_failed(result) && work.params().init_failure_reason == DRIVE_FAIL_NONE) {
        result = work.send(SCSI_REQUEST_SENSE, SENSE_PROBE_LENGTH);
        if (request_failed(result) && work.params().init_failure_reason == DRIVE_FAIL_NONE &&
            work.physical.iop_error != IOP_COMMAND_TIMEOUT)
            result = work.send(SCSI_REQUEST_SENSE, SENSE_PROBE_LENGTH);
    }
    if (!request_failed(result) && !work.is_disk()) {
        section_guard guard;
        work.params().non_disk_device_present = true;
    }
    return !request_failed(result);
}

// A SATA drive is started by reading from it, so an unreadable block shows that it spins.
bool started(const restart& work, u8 result)
{
    if (!request_failed(result))
        return true;
    if (pal_device(work.drive).DevType != DEV_SATA || work.physical.iop_scsi_status != IOP_STATUS_CHECK_CONDITION)
        return false;
    const sense_info sense = get_sense_info(work.physical);
    return sense.key == SENSE_MEDIUM_ERROR &&
           (sense.asc == ASC_UNRECOVERED_READ_ERROR || sense.asc == ASC_RECORD_NOT_FOUND);
}

bool spin_up(const restart& work)
{
    u32 seconds = START_SECONDS;
    for (u32 attempt = 0; attempt < START_TRIES; attempt++) {
        if (attempt != 0)
            OS_sleep(START_RETRY_TICKS);
        work.physical.timeout_value = seconds;
        work.logical.request_type = REQ_OWN_TIMEOUT;
        if (started(work, work.send(SCSI_START_STOP_UNIT, 0, PARAM_START | PARAM_KEEP_REQUEST_TYPE)))
            return true;
        if ((pal_device(work.drive).DevState & DEV_STATE_GONE) != 0 ||
            work.params().init_failure_reason != DRIVE_FAIL_NONE)
            return false;
        seconds = work.physical.iop_error == IOP_COMMAND_TIMEOUT ? START_SECONDS_AFTER_TIMEOUT : START_SECONDS;
    }
    return false;
}

void bring_up_started_drive(const restart& work)
{
    {
        section_guard guard;
        work.params().drive_present = true;
    }
    get_drive_params_post_spinup(work.drive, work.physical, work.buffer);
    if (global_ris != nullptr)
        configure_drive_cache(work.drive, &work.physical, work.buffer);
}

void note_failure(const restart& work, bool sense_failed)
{
    if (work.params().init_failure_reason == DRIVE_FAIL_NONE)
        work.params().init_failure_reason = sense_failed ? DRIVE_FAIL_REQUEST_SENSE : DRIVE_FAIL_START_UNIT;
}

// A drive behind the expanders of a box that is still being put together is announced with its box.
bool box_announces_drive(u32 drive)
{
    const PALDeviceInfo& device = pal_device(drive);
    const device_path& path = device.active();
    if (path.hops < 2 || (device.DevFlags & DEV_FLAG_BEHIND_ONBOARD) != 0 || path.parent > LAST_MGMT_DEVICE)
        return false;
    const u8 box = pal_extension(path.parent).box_index;
    return box <= MAX_BOXES && !sas_enclosure[box].in_use && (sas_enclosure[box].flags & BOX_HOT_ADDED) != 0;
}

void log_insertion(const restart& work)
{
    const drive_parameters& params = work.params();
    if (!work.is_disk())
        log_event(EVENT_NON_DISK_INSERTED, work.drive, 0, 0, params.phys_bay_in_box);
    else if (!box_announces_drive(work.drive))
        log_event(EVENT_DRIVE_INSERTED, work.drive, configured(work.drive), spared(work.drive), params.position_word());
}

} // namespace

void restart_drive(u32 drive, u8* buffer, physical_request* request)
{
    // The background work has its own requests; only PAL_EVENT uses the reserved ones.
    logical_request& logical = current_task_id() == PAL_EVENT_TASK ? *hot_logical : get_thread_logical();
    const restart work = {drive, request != nullptr ? *request : *hot_request, logical, buffer};
    drive_parameters& params = work.params();
    params.DriveControlLed = LED_CONTROL_DEFAULT;
    params.DriveActivity_OnlineLedState = LED_STATE_DEFAULT;
    params.DriveFault_LocateLedState = LED_STATE_DEFAULT;

    if (params.sanitize_state == SANITIZE_RESUMED) {
        {
            section_guard guard;
            params.drive_present = true;
        }
        return get_drive_params_post_spinup(drive, work.physical, buffer);
    }

    work.send(SCSI_TEST_UNIT_READY);
    const bool answered = ask_for_sense(work);
    if (!work.is_disk()) {
        if (!answered)
            note_failure(work, true);
    } else if (!answered && work.physical.iop_error != IOP_DATA_OVERRUN &&
               work.physical.iop_error != IOP_DATA_UNDERRUN) {
        note_failure(work, true);
    } else if (spin_up(work)) {
        bring_up_started_drive(work);
    } else {
        note_failure(work, false);
    }

    // A firmware that is stopping cuts the commands short: what they answered then says nothing of the drive.
    if (threads_should_stop)
        return;
    log_insertion(work);
    if (!params.drive_present && !params.non_disk_device_present)
        fail_drive(drive, &work.physical, params.init_failure_reason);
}
