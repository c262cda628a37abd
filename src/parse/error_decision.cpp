// What the ERROR task does about each kind of error: retry, reset, spin up, or fail the drive.
//
// Every path that asks for a retry is bounded by the request's counts of retries and resets.
#include "core/command_means.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/send.h"
#include "core/sense_info.h"
#include "core/spin_up.h"
#include "encl/phy_errors.h"
#include "log/lockup.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "pal/task_management.h"
#include "parse/error_classes.h"
#include "parse/recover.h"
#include "platform/string.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/unit_state.h"

namespace {

constexpr u32 MAX_RESETS = 2;
constexpr u32 REZERO_ATTEMPTS = 3;
constexpr u32 PHY_CHECK_INTERVAL_TICKS = 60 * TICKS_PER_SECOND;
constexpr u8 ASCQ_DEFERRED_WITHOUT_DATA_LOSS = 0x9D;

enum verdict : u8 {
    RETRY,
    STOP,
    GOOD_ENOUGH,
};

// One round of the decision.
struct failure {
    physical_request& request;
    physical_request& work;
    u32 drive = request.actual_drive;
    u8 retries = request.recover_retry_count;
    sense_info sense = get_sense_info(request);

    bool is_for(u32 request_types) const { return (request.logical->request_type & request_types) != 0; }
    bool may_reset() const { return request.reset_count < MAX_RESETS; }
};

verdict retry_up_to(const failure& error, u32 times)
{
    return error.retries < times ? RETRY : STOP;
}

verdict fail_the_drive(const failure& error, u8 reason)
{
    fail_drive(error.drive, &error.work, reason);
    return STOP;
}

verdict reset_and_retry(const failure& error)
{
    error.request.reset_count++;
    const u32 status = PAL_API_ResetDevice(error.drive, ACTIVE_PATH);
    if (status == PAL_OK)
        return RETRY;

    if (has_sense_data(error.request))
        UART_Print("D%03u reset failed (KC=%02X:%02X)\n", error.drive, error.sense.key, error.sense.asc);
    else
        UART_Print("D%03u reset failed (smgr_status=0x%X)\n", error.drive, status);
    LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
}

verdict rezero_and_retry(const failure& error)
{
    const u8 type = pal_device(error.drive).DevType;
    if (type != DEV_PARALLEL_SCSI && type != DEV_SAS)
        return RETRY;

    const command_means means(&error.work, recover_logical, recovery_non_xor_buffer);
    for (u32 i = 0; i < REZERO_ATTEMPTS; i++) {
        if (!request_failed(means.run(error.drive, {.opcode = SCSI_REZERO_UNIT})) || !worth_another_attempt(error.work))
            break;
    }
    return RETRY;
}

verdict spin_up_and_retry(const failure& error)
{
    recover_spin_up_drive(error.request, error.work, recovery_buffer_address);
    return RETRY;
}

void check_phys_now_and_then()
{
    const u32 now = OS_time_get();
    if (last_expander_check_time == 0 || now - last_expander_check_time >= PHY_CHECK_INTERVAL_TICKS) {
        last_expander_check_time = now;
        check_phy_DWORD_errors(recovery_non_xor_buffer);
    }
}

// ---- By sense key ----

verdict on_recovered_error(const failure& error)
{
    drive_parameters& record = drive_params[error.drive];
    if (error.sense.asc == ASC_WARNING && error.sense.ascq == ASCQ_TEMPERATURE_EXCEEDED && !record.overheated) {
        UART_Print("D%03u (S/N %20s) is overheated!\n", error.drive, record.serial_number);
        record.overheated = true;
    }
    return error.is_for(REQ_STRICT_ERRORS) ? STOP : GOOD_ENOUGH;
}

verdict on_not_ready(const failure& error)
{
    if (error.retries >= 2)
        return fail_the_drive(error, DRIVE_FAIL_NOT_READY_RETRIES);
    if (error.sense.asc == ASC_NOT_READY || error.sense.asc == ASC_MEDIUM_NOT_PRESENT)
        return spin_up_and_retry(error);
    return fail_the_drive(error, DRIVE_FAIL_NOT_READY);
}

// Others can turn to the redundancy; a rebuild or an expansion may have only this copy.
verdict on_bad_block(const failure& error)
{
    return error.is_for(REQ_EXPANSION_IO | REQ_REBUILD) && error.retries < 2 ? rezero_and_retry(error) : STOP;
}

verdict on_medium_error(const failure& error)
{
    if (is_seek_fault(error.sense.asc))
        return error.retries < 2 ? rezero_and_retry(error) : fail_the_drive(error, DRIVE_FAIL_MEDIUM_RETRIES);
    if (is_block_fault(error.sense.asc))
        return on_bad_block(error);
    if (is_medium_fault(error.sense.asc))
        return fail_the_drive(error, DRIVE_FAIL_MEDIUM_FATAL);
    return retry_up_to(error, 1);
}

verdict on_hardware_error(const failure& error)
{
    const u8 asc = error.sense.asc;
    if (is_one_of(asc, {ASC_WRITE_PROTECTED, ASC_DIAGNOSTIC_FAILURE, ASC_SELF_TEST_FAILURE, ASC_INTERNAL_TARGET_FAILURE,
                        ASC_OPERATOR_REQUEST})) {
        error.request.recover_retry_count = 2;
        return fail_the_drive(error, DRIVE_FAIL_HARDWARE);
    }
    if (error.retries == 0)
        return RETRY;

    if (error.retries == 1) {
        if (is_one_of(asc, {ASC_NO_RESPONSE_TO_SELECTION, ASC_COMMUNICATION_FAILURE, ASC_HEAD_POSITIONING_ERROR}))
            return error.may_reset() ? reset_and_retry(error) : STOP;
        if (is_one_of(asc, {ASC_NO_SEEK_COMPLETE, ASC_TRACK_FOLLOWING_ERROR}))
            return rezero_and_retry(error);
        if (is_one_of(asc,
                      {ASC_NOT_READY, ASC_MEDIUM_NOT_PRESENT, ASC_SELF_CONFIGURATION_FAILED, ASC_VENDOR_SPINDLE_FAULT}))
            return spin_up_and_retry(error);
    }
    return fail_the_drive(error, DRIVE_FAIL_HARDWARE);
}

verdict on_aborted_command(const failure& error)
{
    const bool link_fault = is_link_fault(error.sense.asc);
    if (link_fault)
        check_phys_now_and_then();
    if (error.sense.asc == ASC_UNRECOVERED_READ_ERROR)
        return on_bad_block(error);
    if (error.retries == 0)
        return RETRY;
    if (error.retries >= 2) {
        mp_add(error.drive, MP_ABORTED_COMMANDS, 1);
        return fail_the_drive(error, DRIVE_FAIL_ABORTED_COMMAND);
    }

    if (link_fault && error.may_reset())
        return reset_and_retry(error);
    spin_up_and_retry(error);
    return request_succeeded(error.request.driver_status) ? RETRY : STOP;
}

// It concerns an earlier command, which has been reported as good. The drive may have lost data.
verdict on_deferred_error(const failure& error)
{
    if (error.sense.key == SENSE_RECOVERED_ERROR)
        return on_recovered_error(error);
    if (error.sense.key == SENSE_HARDWARE_ERROR && error.sense.asc == ASC_INTERNAL_TARGET_FAILURE &&
        error.sense.ascq == ASCQ_DEFERRED_WITHOUT_DATA_LOSS && !drive_params[error.drive].write_cache_is_enabled)
        return on_hardware_error(error);
    return fail_the_drive(error, DRIVE_FAIL_DEFERRED_ERROR);
}

verdict on_check_condition(const failure& error)
{
    const u8 response = error.request.iop_sense.fixed.response_code & SENSE_RESPONSE_MASK;
    if (response == SENSE_FIXED_DEFERRED || response == SENSE_DESCRIPTOR_DEFERRED)
        return on_deferred_error(error);

    switch (error.sense.key) {
    case SENSE_NO_SENSE:
        return GOOD_ENOUGH;
    case SENSE_RECOVERED_ERROR:
        return on_recovered_error(error);
    case SENSE_NOT_READY:
        return on_not_ready(error);
    case SENSE_MEDIUM_ERROR:
        return on_medium_error(error);
    case SENSE_HARDWARE_ERROR:
        return on_hardware_error(error);
    case SENSE_UNIT_ATTENTION:
        return retry_up_to(error, 1);
    case SENSE_DATA_PROTECT:
        return fail_the_drive(error, DRIVE_FAIL_WRITE_PROTECTED);
    case SENSE_ABORTED_COMMAND:
        return on_aborted_command(error);
    default:
        return STOP;
    }
}

// ---- By the adapter's error ----

verdict on_transport_error(const failure& error, u8 reason)
{
    const PALDeviceInfo& device = pal_device(error.drive);
    if ((device.DevState & (DEV_STATE_GONE | DEV_STATE_OUT_OF_SERVICE)) != 0)
        return STOP;
    if (device.active_path != error.request.path)
        return RETRY;
    return error.may_reset() ? reset_and_retry(error) : fail_the_drive(error, reason);
}

verdict decide(const failure& error)
{
    physical_request& request = error.request;
    switch (request.iop_error) {
    case IOP_ABORTED:
        return (request.transfer.flags & TRANSFER_FOR_XOR) != 0 ? STOP : retry_up_to(error, 3);
    case IOP_DEVICE_STATUS:
        return has_sense_data(request) ? on_check_condition(error) : STOP;
    case IOP_SELECTION_TIMEOUT:
        mp_add(error.drive, MP_TIMEOUTS, 1);
        return on_transport_error(error, DRIVE_FAIL_TIMEOUT);
    case IOP_COMMAND_TIMEOUT: // the time-out has reset the device already
        mp_add(error.drive, MP_TIMEOUTS, 1);
        if (!error.may_reset())
            return fail_the_drive(error, DRIVE_FAIL_TIMEOUT);
        request.reset_count++;
        return RETRY;
    case IOP_BUS_RESET:
    case IOP_TERMINATED_EXTERNALLY:
        return retry_up_to(error, 5);
    case IOP_PARITY_ERROR:
    case IOP_PROTOCOL_ERROR:
        return on_transport_error(error, DRIVE_FAIL_HARDWARE);
    case IOP_AUTOSENSE_FAILED:
        mp_add(error.drive, MP_BAD_TARGET_COUNT, 1);
        return fail_the_drive(error, DRIVE_FAIL_AUTOSENSE);
    case IOP_DEVICE_RESET:
    case IOP_FAILED_BY_FIRMWARE:
        return retry_up_to(error, 2);
    default:
        return STOP;
    }
}

bool is_beyond_help(const physical_request& request, const unit_config* layout)
{
    if (layout == nullptr)
        return !drive_params[request.actual_drive].drive_present;
    const u8 state = drive_state_unlocked(*layout, request.actual_drive);
    return state == DRIVE_FAILED ||
           (state == DRIVE_REBUILDING && is_drive_read(request) && request.originator_code != ORIG_INTERNAL_COMMAND);
}

// The same command on the same data, without anything that its completion would set off.
void copy_for_retry(const physical_request& request, physical_request& work)
{
    work = request;
    detach_as_internal(work, recover_logical);
    work.xor_read = false;
    work.xor_multiply_count = work.retry_count = 0;

    const logical_request& original = *request.logical;
    recover_logical->physical_count = 1;
    recover_logical->wake_id = current_task_id();
    recover_logical->unit = original.unit;
    recover_logical->layout = original.layout;
    recover_logical->request_type = (original.request_type & ~REQ_FIRE_AND_FORGET) | REQ_RECOVERY;
}

// It holds none of the data that its units expect.
void treat_as_new_drive(u32 drive)
{
    section_guard guard;
    for (u8 unit : units_in_use()) {
        if (drive_in_unit(drive, unit)) {
            set_drive_state(current_layout(unit), drive, DRIVE_REBUILDING);
            update_logical_unit_state(unit);
        }
    }
    fail_outstanding_drive_requests(drive);
}

} // namespace

bool process_errors(physical_request& request, const unit_config* layout, physical_request& work)
{
    verdict next = STOP;
    do {
        if (is_beyond_help(request, layout)) {
            next = STOP;
            break;
        }
        if (next == RETRY)
            request.driver_status = retry_request(request, work);
        if (request_succeeded(request.driver_status)) {
            next = GOOD_ENOUGH;
            break;
        }
        request.driver_status = REQUEST_FAILED;
        next = decide({request, work});
        check_phys_now_and_then();
    } while (next == RETRY);

    request.driver_status = next == GOOD_ENOUGH ? REQUEST_RECOVERED : REQUEST_FAILED;
    return next != GOOD_ENOUGH;
}

u8 retry_request(physical_request& request, physical_request& work)
{
    copy_for_retry(request, work);
    request.recover_retry_count++;
    {
        section_guard guard;
        queue_elevator_request(work);
    }
    suspend_until_complete();

    request.iop_sense = work.iop_sense;
    request.iop_error = work.iop_error;
    request.iop_scsi_status = work.iop_scsi_status;
    request.timeout_value = work.timeout_value;
    request.path = work.path; // or a change of path would earn a retry again and again
    return work.driver_status;
}

void recover_spin_up_drive(physical_request& request, physical_request& work, void* buffer)
{
    const u32 drive = request.actual_drive;
    drive_parameters& record = drive_params[drive];

    const u8 result = RequestDriveSpinUpOrDown(drive, SPIN_UP, &work, buffer);
    const sense_info sense = get_sense_info(work);
    const bool spins_with_bad_block = pal_device(drive).DevType == DEV_SATA && sense.key == SENSE_MEDIUM_ERROR &&
                                      sense.asc == ASC_UNRECOVERED_READ_ERROR;
    if (request_failed(result) && !spins_with_bad_block) {
        fail_drive(drive, &work, DRIVE_FAIL_SPIN_UP_RECOVERY);
        mp_add(drive, MP_SPIN_UP_FAILURES, 1);
        return;
    }

    request.driver_status = REQUEST_RECOVERED;
    char former_serial[DRIVE_SERIAL_SIZE];
    vmk_Memcpy(former_serial, record.serial_number, DRIVE_SERIAL_SIZE);
    get_drive_params_pre_spinup(drive, &work, buffer);
    if (record.drive_present)
        get_drive_params_post_spinup(drive, work, buffer);

    if (!record.drive_present)
        fail_drive(drive, &work, record.init_failure_reason);
    else if (vmk_Memcmp(former_serial, record.serial_number, DRIVE_SERIAL_SIZE) != 0)
        treat_as_new_drive(drive);
}

bool worth_another_attempt(const physical_request& work)
{
    return (work.transfer.flags & TRANSFER_FOR_XOR) == 0 && work.iop_error != IOP_COMMAND_TIMEOUT &&
           drive_params[work.actual_drive].drive_present && get_sense_info(work).key != SENSE_MEDIUM_ERROR;
}

bool remappable_media_error(u8 asc)
{
    return is_block_fault(asc) || asc == ASC_RECOVERED_WITHOUT_ECC || asc == ASC_RECOVERED_WITH_ECC;
}
