// Decides whether a request may go to its adapter now, gives it its time-out, and counts it as outstanding.
#include "core/send.h"

#include "bkgnd/rebuild.h"
#include "ciss/config_table.h"
#include "core/completion.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "core/timeout.h"
#include "hal_norvik/timer.h"
#include "log/lockup.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "monitor/statistics.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/task_id.h"
#include "pal/queries.h"
#include "pal/root.h"
#include "parse/media_errors.h"
#include "resource/io_path.h"
#include "ris/tables.h"

namespace {

// Seconds.
constexpr u32 SHORT_TIMEOUT = 5;
constexpr u32 USUAL_TIMEOUT = 20;
constexpr u32 LONG_TIMEOUT = 60;
constexpr u32 MICROCODE_TIMEOUT = 600;

constexpr u32 LONGEST_USUAL_TRANSFER = 1024; // blocks
// Above this priority a rebuild holds back the other I/O of its array.
constexpr u8 THROTTLING_REBUILD_PRIORITY = 64;

bool has_type(const physical_request& request, u32 any_of)
{
    return request.logical != nullptr && (request.logical->request_type & any_of) != 0;
}

bool is_internal(const physical_request& request)
{
    return request.originator_code == ORIG_INTERNAL_COMMAND;
}

u32 blocks_of(const physical_request& request)
{
    const bool is_long = request.cdb[0] == SCSI_READ_16 || request.cdb[0] == SCSI_WRITE_16;
    return is_long ? view_as<rw16_cdb>(request.cdb).count.get() : view_as<rw10_cdb>(request.cdb).count.get();
}

// ---- Whether it may go ----

void choose_path(physical_request& request)
{
    if (request.originator_code != ORIG_PASS_THROUGH)
        request.path = PAL_API_GetDevicePath(request.actual_drive);
    const device_path& path = pal_device(request.actual_drive).Path[request.path];

    request.bus_id = path.adapter;
    request.pal.UserCmdPtr = &request;
    request.pal.PALRootPtr = path.PALRootPtr;
    request.pal.Handle = path.handle;
    if (request.request_type == PHYSICAL_SMP)
        request.pal.RequestType = PAL_REQ_TYPE_SMP;
    else if (request.request_type == PHYSICAL_ADAPTER)
        request.pal.RequestType = PAL_REQ_TYPE_ADAPTER;
    else
        request.pal.RequestType = PAL_REQ_TYPE_SAS;
}

// A device that is busy recovering, or gone but not yet failed, keeps its requests queued. Whoever waits for an
// internal command may be the task that has to fail it, so those end at once.
send_result deal_with_unusable_device(physical_request& request, u8 state)
{
    if ((state & (DEV_STATE_OUT_OF_SERVICE | DEV_STATE_GONE)) == 0)
        return SEND_DEVICE_UNUSABLE;

    mark_failed_by_firmware(request);
    if (is_internal(request))
        to_completion_task(request);
    else if ((state & DEV_STATE_OUT_OF_SERVICE) != 0)
        physical_request_complete(request);
    else
        return SEND_DEVICE_UNUSABLE;
    return SEND_ACCEPTED;
}

bool passes_disabled_driver(const physical_request& request)
{
    const logical_request* logical = request.logical;
    return is_internal(request) && (logical == nullptr || logical == bus_reset_recovery_logical ||
                                    logical->wake_id == PAL_EVENT_TASK || logical->wake_id == ERROR_TASK);
}

bool competes_with_urgent_rebuild(const physical_request& request)
{
    const logical_request* logical = request.logical;
    return rebuild_running && logical != nullptr && logical->unit < MAX_UNITS && global_ris != nullptr &&
           global_ris->ctlr.rebuild_priority > THROTTLING_REBUILD_PRIORITY &&
           unit_to_array[logical->unit] == unit_to_array[rp.unit] && !has_type(request, REQ_REBUILD);
}

// ---- Its time-out ----

u32 timeout_by_opcode(const physical_request& request)
{
    const u32 drive = request.actual_drive;
    const u32 quick = pdd[drive].outstanding == 0 ? SHORT_TIMEOUT : USUAL_TIMEOUT;

    switch (request.cdb[0]) {
    case SCSI_READ_10:
    case SCSI_READ_16:
    case SCSI_WRITE_10:
    case SCSI_WRITE_16:
        return blocks_of(request) > LONGEST_USUAL_TRANSFER ? LONG_TIMEOUT : USUAL_TIMEOUT;
    case SCSI_INQUIRY:
        if (!PALMGR.discovery_complete() || drive_params[drive].sanitize_state == SANITIZE_HOT_PLUG)
            return SHORT_TIMEOUT;
        return quick;
    case SCSI_TEST_UNIT_READY:
    case SCSI_REQUEST_SENSE:
    case SCSI_MODE_SENSE_6:
    case SCSI_READ_CAPACITY_10:
    case SCSI_LOG_SENSE:
        return quick;
    case SCSI_SERVICE_ACTION_IN_16:
        if ((view_as<capacity16_cdb>(request.cdb).service_action & SERVICE_ACTION_MASK) == SERVICE_READ_CAPACITY_16)
            return quick;
        return USUAL_TIMEOUT;
    case SCSI_REASSIGN_BLOCKS:
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
        return LONG_TIMEOUT;
    case SCSI_WRITE_BUFFER:
        return MICROCODE_TIMEOUT;
    default:
        return USUAL_TIMEOUT;
    }
}

u32 take_timeout(physical_request& request)
{
    if (request.originator_code == ORIG_PASS_THROUGH || request.logical == nullptr ||
        has_type(request, REQ_LONG_COMMAND | REQ_OWN_TIMEOUT | REQ_PHYSICAL_DEVICE))
        return request.timeout_value;
    if (AlphaHost)
        return LONG_TIMEOUT;

    drive_dispatch& drive = pdd[request.actual_drive];
    const u32 seconds = timeout_by_opcode(request);
    if (seconds <= USUAL_TIMEOUT) // it may have to wait behind a long one
        return drive.huge_outstanding == 0 ? seconds : LONG_TIMEOUT;
    request.queue_flags |= QUEUE_FLAG_HUGE;
    drive.huge_outstanding++;
    return seconds;
}

// ---- Sending ----

// Answers whether the request's latency is to be measured.
bool count_command(const physical_request& request)
{
    const u32 drive = request.actual_drive;
    const bool read = is_drive_read(request);
    if (request.cdb[0] == SCSI_START_STOP_UNIT)
        read_performance_counter(drive);
    if (!read && !is_drive_write(request))
        return request.cdb[0] == SCSI_WRITE_SAME_10 || request.cdb[0] == SCSI_WRITE_SAME_16;

    const auto counter = read ? &monitor_counters::sectors_read : &monitor_counters::sectors_written;
    drive_params[drive].mp_current.*counter += blocks_of(request);
    drive_params[drive].mp_saved.*counter += blocks_of(request);

    const bool sampled = IoPathVars.pms_running && (has_type(request, REQ_HOST_COMMAND | REQ_CACHE_FLUSH) ||
                                                    (read && has_type(request, REQ_CACHE_FILL)));
    if (sampled)
        pms_count_drive_command(drive, read);
    return sampled;
}

void forget_last_outcome(physical_request& request)
{
    request.driver_status = REQUEST_GOOD;
    request.iop_error = IOP_OK;
    request.iop_scsi_status = IOP_STATUS_GOOD;
    request.iop_sense = {};
    request.bus_resets_occurred = 0;
    request.queue_flags = 0;
    request.reject_code = SEND_ACCEPTED;
}

void count_as_outstanding(physical_request& request)
{
    if (request.outstanding++ != 0)
        LOCKUP(LU_REQ_ALREADY_OUTSTANDING);

    drive_dispatch& drive = pdd[request.actual_drive];
    OS_AtomicDwordIncrement(&drive.outstanding);
    if (IoPathVars.pms_running)
        pms_note_drive_queue_depth(request.actual_drive, drive.queued + drive.outstanding);
    IoPathVars.adapter_outstanding[request.bus_id]++;
    IoPathVars.physicals_outstanding = IoPathVars.physicals_outstanding + 1;
    OS_AtomicDwordIncrement(&IoPathVars.physicals_sent);
}

void send(physical_request& request, PALRoot& adapter)
{
    forget_last_outcome(request);
    const bool timed = count_command(request);
    if (request.logical != nullptr &&
        (request.originator_code == ORIG_HOST_IO || request.originator_code == ORIG_PASS_THROUGH))
        request.msix_vector = request.logical->reply_queue;

    set_timeout_callback(request, take_timeout(request), timeout_handler_stage1_abort);
    count_as_outstanding(request);
    request.start_time = timed ? HAL_API_Timer_ReadLPTimer() : 0;
    drive_params[request.actual_drive].last_access_time = OS_time_get();
    // Filled by PALInit_AHCI on the SATA board: PAL_AHCI_SendRequest builds the command in a free slot and hands that
    // to the port.
    adapter.ops.SendRequest(adapter, request.pal); // it may complete in there
}

send_result try_to_send(physical_request& request)
{
    const u32 drive = request.actual_drive;
    const u32 depth = drive_params[drive].qdepth_limit;
    if (depth != 0 && pdd[drive].outstanding >= depth)
        return SEND_DRIVE_FULL;

    choose_path(request);
    if (const u8 state = pal_device(drive).DevState)
        return deal_with_unusable_device(request, state);
    if (bus_reset_occurred && adapter_settling(request.bus_id))
        return SEND_ADAPTER_SETTLING;
    if (bus_reset_occurred && pdd[drive].reset_hold && request.logical != bus_reset_recovery_logical)
        return SEND_DRIVE_HELD;

    if (drive_params[drive].media_error_count != 0 && short_circuit_ure(request)) {
        physical_request_complete(request);
        return SEND_ACCEPTED;
    }
    if (read_unlocked(IoPathVars.driver_disabled) && !passes_disabled_driver(request))
        return SEND_DRIVER_DISABLED;

    const bool throttled = competes_with_urgent_rebuild(request);
    if (throttled && pdd[drive].outstanding > 1 && !is_internal(request))
        return SEND_DRIVE_FULL;

    PALRoot* adapter = request.pal.PALRootPtr;
    if (adapter == nullptr) {
        sob_alert(unchecked_format("FAILED: QDR PALRootPtr is NULL for PR=0x%08p D%03u p%u\n"), &request, drive,
                  request.path);
        return SEND_DEVICE_UNUSABLE;
    }
    // The drive's read-ahead is left to the rebuild.
    if (throttled && is_drive_read(request) && adapter->kind != BACKEND_AHCI)
        view_as<rw10_cdb>(request.cdb).flags |= CDB_FORCE_UNIT_ACCESS;

    // Filled by PALInit_AHCI on the SATA board: PAL_AHCI_AllocRequest answers a command buffer, or none.
    request.iop = adapter->ops.AllocRequest(adapter->backend);
    if (request.iop == nullptr) {
        queue_AQF_waiting_drive(request.bus_id, drive);
        return SEND_ADAPTER_FULL;
    }
    send(request, *adapter);
    return SEND_ACCEPTED;
}

} // namespace

send_result queue_drive_request(physical_request& request)
{
    const send_result result = try_to_send(request);
    if (result != SEND_ACCEPTED) // else the request is no longer ours
        request.reject_code = result;
    return result;
}

void build_cdb(u8 command, physical_request& request, u64 block, u32 count, u32 transfer_flags)
{
    const bool read = command == BMIC_READ || command == SCSI_READ_10;
    if (!read && command != BMIC_WRITE && command != BMIC_WRITE_TO_MEDIA && command != SCSI_WRITE_10) {
        sob_alert("build_cdb: Command not supported. command 0x%X\n", command);
        return;
    }

    if (count <= UINT16_MAX && block <= UINT32_MAX - count) {
        const u8 opcode = read ? SCSI_READ_10 : SCSI_WRITE_10;
        view_as<rw10_cdb>(request.cdb) = {opcode, 0, static_cast<u32>(block), 0, static_cast<u16>(count), 0};
        request.cdb_length = sizeof(rw10_cdb);
    } else {
        view_as<rw16_cdb>(request.cdb) = {read ? SCSI_READ_16 : SCSI_WRITE_16, 0, block, count, 0, 0};
        request.cdb_length = sizeof(rw16_cdb);
    }
    request.transfer.flags = transfer_flags | (read ? TRANSFER_IN : TRANSFER_OUT);
}
