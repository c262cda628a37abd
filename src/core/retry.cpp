// The decisions about a failed request that need no task: sending it again at once, and what follows an adapter reset.
#include "core/completion.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/reset_recovery.h"
#include "core/send.h"
#include "core/sense_info.h"
#include "hal_norvik/timer.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/freeze.h"
#include "pal/manager.h"
#include "ris/drive_state.h"
#include "wire/ris.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u32 ENCLOSURE_BUSY_MICROSECONDS = 50'000;
constexpr u8 RESETS_AFTER_ANY_ERROR = 2;
constexpr u8 RESETS_AFTER_BUS_RESET = 5;

void freeze_if_connection_lost(const physical_request& request, const PALDeviceInfo& device)
{
    const bool lost = request.iop_scsi_status == IOP_STATUS_CONNECTION_LOST ||
                      request.iop_scsi_status == IOP_STATUS_CONNECTION_REFUSED;
    if (lost && device.DevType == DEV_SAS && !(device.extDevState & DEV_FROZEN_BY_RESET))
        PAL_API_DeviceForceIoFreeze(device.active().adapter, device.active().handle, DEV_FROZEN_BY_RESET);
}

bool retry_forbidden(const physical_request& request, const PALDeviceInfo& device)
{
    constexpr u32 no_retry = REQ_RESET_RECOVERY | REQ_NO_RECOVERY | REQ_STRICT_ERRORS;
    return (request.iop_error == IOP_COMMAND_TIMEOUT && device.DevType != DEV_SES) ||
           (request.logical != nullptr && request.logical->request_type & no_retry);
}

bool is_deferred_error(const physical_request& request)
{
    const u8 response = request.iop_sense.fixed.response_code & SENSE_RESPONSE_MASK;
    return has_sense_data(request) && (response == SENSE_FIXED_DEFERRED || response == SENSE_DESCRIPTOR_DEFERRED);
}

// Whether the device has said something that it would only say again.
bool answer_is_final(const physical_request& request, bool sata)
{
    const sense_info sense = get_sense_info(request);
    if (is_deferred_error(request))
        return true;
    if (sata && sense.key == SENSE_HARDWARE_ERROR && sense.asc == ASC_INTERNAL_TARGET_FAILURE && sense.ascq == 0)
        return true;

    switch (request.cdb[0]) {
    case SCSI_START_STOP_UNIT:
        return sense.key == SENSE_HARDWARE_ERROR ||
               (sense.key == SENSE_NOT_READY && sense.asc == ASC_NOT_READY &&
                (sense.ascq == ASCQ_SPINUP_NOTIFY_REQUIRED || sense.ascq == ASCQ_BECOMING_READY));
    case SCSI_TEST_UNIT_READY:
        return sense.key == SENSE_NOT_READY;
    case SCSI_INQUIRY:
        return view_as<inquiry_cdb>(request.cdb).page == VPD_BLOCK_CHARACTERISTICS &&
               sense.key == SENSE_ILLEGAL_REQUEST;
    case SCSI_READ_10:
    case SCSI_READ_16:
        return request.retry_count != DRIVE_RETRIES && sense.key == SENSE_MEDIUM_ERROR &&
               (sense.information_valid || sata);
    default:
        return false;
    }
}

// A full queue that holds commands of ours will have room again.
bool queue_was_full(const physical_request& request)
{
    const u32 drive = request.actual_drive;
    return request.iop_error == IOP_DEVICE_STATUS && request.iop_scsi_status == IOP_STATUS_TASK_SET_FULL &&
           (pdd[drive].outstanding != 0 || PAL_API_GetAccelPathIoCount(drive) != 0);
}

bool worth_retrying(const physical_request& request, const PALDeviceInfo& device)
{
    if (device.DevType == DEV_SES && device.present && device.DevState == 0 && request.retry_count > 1)
        return true;
    return drive_params[request.actual_drive].drive_present && !answer_is_final(request, device.DevType == DEV_SATA) &&
           (request.retry_count != 0 || queue_was_full(request));
}

// Waiting for room costs no retry.
void charge_retry(physical_request& request, const PALDeviceInfo& device)
{
    if (device.DevType == DEV_SES && request.iop_scsi_status == IOP_STATUS_TASK_SET_FULL) {
        request.driver_status = REQUEST_GOOD;
        HAL_API_Timer_Delay(ENCLOSURE_BUSY_MICROSECONDS);
    } else if (queue_was_full(request)) {
        request.driver_status = REQUEST_GOOD;
    } else {
        request.driver_status = REQUEST_RECOVERED;
        request.retry_count--;
        if (request.logical != nullptr)
            request.logical->status = merged_status(request.logical->status, REQUEST_RECOVERED);
    }
}

void send_again(physical_request& request)
{
    const u32 drive = request.actual_drive;
    if (queue_drive_request(request) == SEND_ACCEPTED)
        return;
    elevator_queue(request, true);
    if (!pdd[drive].spill.empty())
        return;
    physical_request* next = elevator_dequeue(drive);
    if (next != nullptr && queue_drive_request(*next) != SEND_ACCEPTED)
        elevator_queue(*next, false);
}

bool drive_survives_reset(physical_request& request)
{
    if (request.iop_error == IOP_OK || request.iop_error == IOP_DEVICE_STATUS) {
        request.reset_count = 0;
        return true;
    }
    request.reset_count++;
    const u8 limit = request.iop_error == IOP_BUS_RESET ? RESETS_AFTER_BUS_RESET : RESETS_AFTER_ANY_ERROR;
    return request.reset_count <= limit && drive_params[request.actual_drive].drive_present;
}

} // namespace

bool drive_request_retry(physical_request& request)
{
    if (request.actual_drive >= MAX_DRIVES)
        return false;
    const PALDeviceInfo& device = pal_device(request.actual_drive);
    freeze_if_connection_lost(request, device);
    if (retry_forbidden(request, device) || !worth_retrying(request, device))
        return false;

    charge_retry(request, device);
    send_again(request);
    return true;
}

void reset_recovery_request_complete(physical_request& request)
{
    const u32 drive = request.actual_drive;
    const section_guard guard;
    pdd[drive].reset_hold = false;
    check_reset_recovery_complete();

    if (drive_survives_reset(request)) {
        restart_device(drive);
    } else {
        fail_drive(drive, nullptr, DRIVE_FAIL_RESET_RECOVERY);
        request.reset_count = 0;
    }
}
