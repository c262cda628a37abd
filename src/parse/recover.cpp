// The ERROR task's queue, and the steps that one failed request goes through: decision, regeneration, remap, verdict.
#include "parse/recover.h"

#include "core/completion.h"
#include "core/drive_params.h"
#include "core/sense_info.h"
#include "core/stripe_lock.h"
#include "hal_norvik/timer.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/bad_block_search.h"
#include "parse/media_errors.h"
#include "parse/remap.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "scsi/cdb.h"

logical_request* recover_logical;
physical_request* recover_physical;
physical_request* regen_request[REGEN_REQUESTS];
physical_request* ure_physical_block_request;

u8* recovery_buffer_address;
u8* ure_physical_block_buffer;
u8* recovery_non_xor_buffer;
u8* recovery_read_address;
u32 recovery_read_buffer_size;
void* err_task_vc_registers;
void* err_task_tray_data;

u8 recover_status;

linked_queue<physical_request, &physical_request::next_recover> recover_q;
physical_request* active_recover_request;
physical_request* last_failed_request;
u32 active_recover_start_time;
u32 recover_requests_total;

namespace {

constexpr u32 CARRIER_REGISTERS_SIZE = 48;
constexpr u32 CARRIER_TRAY_DATA_SIZE = 250;

// One request's way through the task.
struct recovery {
    physical_request& request;
    logical_request& logical = *request.logical;
    unit_config* layout = logical.unit < MAX_UNITS ? logical.layout : nullptr;
    u32 drive = request.actual_drive;

    bool holds_lock = false;
    bool given_back = false; // to the queue, because another request holds its stripe
    bool reissue = false;    // the logical request is to run again
    bool write_failed_on_member = false;
    bool remapped = false;

    bool failed() const { return !request_succeeded(request.driver_status); }
    bool redundant() const { return layout != nullptr && layout->ft_mode != FT_RAID0; }
    bool unit_failed() const { return volume_state_unlocked(*layout) == VOLUME_FAILED; }
    bool drive_gone() const { return (pal_device(drive).DevState & (DEV_STATE_GONE | DEV_STATE_OUT_OF_SERVICE)) != 0; }
};

bool is_verify(const physical_request& request)
{
    return request.cdb[0] == SCSI_VERIFY_10 || request.cdb[0] == SCSI_VERIFY_16;
}

bool met_medium_error(const physical_request& request)
{
    return get_sense_info(request).key == SENSE_MEDIUM_ERROR;
}

// False when the request has gone back to the queue, and is no longer ours.
bool lock_its_stripe(recovery& job)
{
    if (!job.holds_lock)
        job.given_back = regen_lock_stripe(job.request, job.logical.unit, job.holds_lock);
    return !job.given_back;
}

// A parity write need not fail with the read of the old data: it can compute the unreadable block from the row.
void let_parity_write_go_on(recovery& job)
{
    const u8 level = job.layout->ft_mode;
    physical_request* write = job.request.sequence;
    const bool for_host_write = job.logical.command == BMIC_WRITE || job.logical.command == BMIC_WRITE_TO_MEDIA;
    if (!is_drive_read(job.request) || !for_host_write || job.unit_failed() ||
        (level != FT_RAID4 && level != FT_RAID5 && level != FT_RAID6) || write == nullptr || !is_drive_write(*write))
        return;

    section_guard guard;
    if (write->operation_type == DISK_OPERATION) {
        UART_Print("QPSR: URE overwrite handling triggered.\n");
        write->operation_type = RECOVER_OPERATION_POTENTIAL;
    }
    if (write->operation_type < RECOVER_OPERATION)
        return;
    if (met_medium_error(job.request))
        write->operation_type = RECOVER_OPERATION;
    job.request.driver_status = REQUEST_RECOVERED;
}

// ---- Bad blocks ----

bool has_remappable_error(const recovery& job, const sense_info& sense)
{
    const bool strict = (job.logical.request_type & REQ_STRICT_ERRORS) != 0;
    return remappable_media_error(sense.asc) &&
           (sense.key == SENSE_MEDIUM_ERROR || (sense.key == SENSE_RECOVERED_ERROR && strict) ||
            (sense.key == SENSE_ABORTED_COMMAND && sense.asc == ASC_UNRECOVERED_READ_ERROR));
}

// Searches for the block where the drive has not named it, or may have named the wrong one.
sense_info locate_bad_block(const recovery& job, const sense_info& sense)
{
    const bool retried_on_sata =
        pal_device(job.drive).DevType == DEV_SATA && (job.logical.request_type & REQ_RETRIED) != 0;
    const bool trusted = sense.information_valid && sense.key != SENSE_ABORTED_COMMAND && !retried_on_sata;
    if (!trusted && (is_drive_read(job.request) || is_verify(job.request)) && sense.asc == ASC_UNRECOVERED_READ_ERROR &&
        sense.ascq != ASCQ_KNOWN_BAD_BLOCK)
        find_unreadable_block(job.request);
    return get_sense_info(job.request);
}

bool remap_wanted(const recovery& job, const sense_info& sense)
{
    const u8 state = drive_state_unlocked(*job.layout, job.drive);
    if (global_ris == nullptr || (state != DRIVE_OK && state != DRIVE_REBUILDING))
        return false;
    if (is_drive_read(job.request)) // only if the block's data is to be had
        return !request_failed(job.request.driver_status) || sense.key == SENSE_RECOVERED_ERROR || job.redundant();
    return is_drive_write(job.request) || is_verify(job.request);
}

void record_remap(const recovery& job, u64 block)
{
    section_guard guard;
    ris_remap_record& record = global_ris->array_config.remap_data;
    record.in_progress = 1;
    record.unit = job.logical.unit;
    record.drive = job.drive;
    record.uses_pre_expansion_layout = job.layout == &pre_expansion_layout(job.logical.unit);
    record.bad_blocks[0] = record.rewrite_blocks[0] = block;
    record.count = 0;
}

// Once the drive is out of the unit, a write that only it had missed is good.
void give_drive_up(recovery& job, monitor_parameter counter, u8 reason)
{
    mp_add(job.drive, counter, 1);
    fail_drive(job.drive, recover_physical, reason);
    if (!job.redundant())
        job.request.driver_status = REQUEST_FAILED;
    else if (job.write_failed_on_member && !job.unit_failed() &&
             (IoPathVars.diags_options & DIAG_NO_DRIVE_FAILURE) == 0)
        job.request.driver_status = REQUEST_RECOVERED;
}

void go_on_after_remap(recovery& job)
{
    physical_request& request = job.request;
    if (is_drive_write(request)) {
        request.driver_status = retry_request(request, *recover_physical);
        if (job.failed() && process_errors(request, job.layout, *recover_physical))
            give_drive_up(job, MP_REMAP_WRITE_ERRORS, DRIVE_FAIL_WRITE_AFTER_REMAP);
        else
            request.driver_status = REQUEST_RECOVERED;
    }

    mp_add(job.drive, MP_REALLOCATED_SECTORS, 1);
    section_guard guard;
    if (job.logical.request_type == REQ_SURFACE_SCAN)
        job.layout->blocks_reassigned++;
    job.logical.retry_count++; // running it again, for the repaired block, is not to cost it a retry
    job.remapped = true;
}

void remap_bad_block(recovery& job)
{
    sense_info sense = get_sense_info(job.request);
    if (!has_remappable_error(job, sense))
        return;
    sense = locate_bad_block(job, sense);
    if (!sense.information_valid || !remap_wanted(job, sense))
        return;

    const cdb_range range = scsi_cdb_to_lba(job.request.cdb);
    if ((IoPathVars.diags_options & DIAG_NO_REMAP) != 0) {
        job.request.driver_status = REQUEST_FAILED;
        return;
    }
    // A block named outside the request is none that this request can repair; a read that the other members served
    // stays served.
    if (sense.information - range.block >= range.count)
        return;
    if (!lock_its_stripe(job))
        return;

    record_remap(job, sense.information);
    const remap_result result = remap_listed_sectors(job.request.cdb[0], *job.layout, range.block,
                                                     range.block + range.count - 1, job.request.parity_group_number);
    if (result == REMAP_FAILED)
        give_drive_up(job, MP_REMAPPED_BLOCKS, DRIVE_FAIL_REMAP);
    else if (result != REMAP_MARKED_BAD)
        go_on_after_remap(job);
    else if (drive_params[job.drive].drive_present)
        let_parity_write_go_on(job);
}

// ---- The steps ----

// Of the firmware's own commands, only the transfers of blocks are, and those that a reset has ended.
bool is_recoverable(const physical_request& request)
{
    if (request.originator_code == ORIG_PASS_THROUGH || request.actual_drive >= MAX_DRIVES)
        return false;
    return request.originator_code == ORIG_HOST_IO || request.iop_error == IOP_BUS_RESET ||
           request.iop_error == IOP_TERMINATED_EXTERNALLY || is_drive_read(request) || is_drive_write(request) ||
           is_verify(request);
}

// A drive that is still being rebuilt, or that was declared OK without its data, has nothing to give to a read.
bool drive_can_serve(const recovery& job)
{
    const u8 state = job.layout != nullptr ? drive_state_unlocked(*job.layout, job.drive) : u8{DRIVE_OK};
    const bool holds_no_data = job.layout != nullptr && has_unlocked(job.layout->media_exchange_map, job.drive);
    return drive_params[job.drive].drive_present && state != DRIVE_FAILED &&
           !((state == DRIVE_REBUILDING || holds_no_data) && is_drive_read(job.request));
}

void recover_from_redundancy(recovery& job)
{
    physical_request& request = job.request;
    if (request.originator_code == ORIG_HOST_IO) {
        if (!lock_its_stripe(job))
            return;
        if (!is_verify(request))
            raid_api[job.layout->ft_mode].regen_logical_request(request, job.logical.unit, *job.layout,
                                                                job.write_failed_on_member);
    }
    if (job.failed() && !is_drive_write(request) && !job.unit_failed()) {
        job.reissue = true;
        if (request.iop_error == IOP_FAILED_BY_FIRMWARE)
            let_parity_write_go_on(job);
    }
    remap_bad_block(job);

    if (job.holds_lock) {
        section_guard guard;
        unlock_stripe(request.stripe, request.stripe_length, job.logical.unit, *job.layout);
    }
}

void attempt_recovery(recovery& job)
{
    physical_request& request = job.request;
    if (job.layout != nullptr) {
        request.parity_group_number = map_drive_to_parity_group(job.drive, *job.layout);
        job.reissue = request.parity_group_number == NO_PARITY_GROUP; // it has left the unit since it was mapped
    }
    request.driver_status = REQUEST_FAILED;
    if (request.operation_type == RECOVER_OPERATION)
        return regen_parity_strip(request);
    if (job.reissue || !is_recoverable(request))
        return;

    if (drive_can_serve(job))
        process_errors(request, job.layout, *recover_physical);
    if (job.failed() && job.layout != nullptr)
        recover_from_redundancy(job);
}

void ask_for_reissue(recovery& job)
{
    job.request.driver_status = REQUEST_FAILED | REQUEST_REISSUE;
    if ((job.logical.request_type & REQ_RETRIED) == 0)
        job.logical.medium_error_completions = 0;
    if (!job.remapped && ((recover_status & RECOVER_MET_MEDIUM_ERROR) != 0 || met_medium_error(job.request)))
        job.request.driver_status |= REQUEST_MEDIUM_ERROR;
}

// A member that has missed a write must not stay in a redundant unit. One that has left it already, or that is not
// there, is not written again: it has nothing to catch up on, and a drive without a path would hold the retry for ever.
void settle_failed_write(recovery& job)
{
    physical_request& request = job.request;
    if (!job.drive_gone() && drive_can_serve(job)) {
        if (request_succeeded(retry_request(request, *recover_physical))) {
            request.driver_status = REQUEST_RECOVERED;
            return;
        }
        if (!job.drive_gone())
            fail_drive(job.drive, recover_physical, DRIVE_FAIL_WRITE_RETRY);
    }
    if (!job.unit_failed())
        request.driver_status |= REQUEST_REISSUE;
}

void recover(physical_request& request)
{
    recovery job = {request};
    attempt_recovery(job);
    if (job.given_back)
        return;

    if (job.failed()) {
        job.logical.fatal_phys_drive = job.drive;
        if (job.reissue)
            ask_for_reissue(job);
        else if (is_drive_write(request) && job.redundant() && request.operation_type != RECOVER_OPERATION)
            settle_failed_write(job); // a parity write whose parity could not be computed has nothing sound to retry
    }
    section_guard guard;
    to_completion_task(request);
}

physical_request* take_next_request()
{
    section_guard guard;
    active_recover_request = recover_q.pop_front();
    if (active_recover_request != nullptr) {
        last_failed_request = active_recover_request;
        active_recover_start_time = HAL_API_Timer_ReadLPTimer();
        recover_requests_total++;
        recover_status = 0;
        active_recover_request->logical->cache_retry_reasons |= MARK_IN_RECOVERY;
    }
    return active_recover_request;
}

u8* reserve_sectors(u32 sectors)
{
    xrram_desc* never_freed = nullptr;
    return XRRAM_Alloc(sectors, &never_freed, 1);
}

} // namespace

void error_handling_init()
{
    recover_logical = &alloc_logical_request();
    recover_physical = &alloc_physical_startup();
    ure_physical_block_request = &alloc_physical_startup();
    for (physical_request*& request : regen_request)
        request = &alloc_physical_startup();

    err_task_vc_registers = SHRAM_Alloc(CARRIER_REGISTERS_SIZE);
    err_task_tray_data = SHRAM_Alloc(CARRIER_TRAY_DATA_SIZE);
    recovery_buffer_address = reserve_sectors(RECOVERY_BUFFER_SECTORS);
    ure_physical_block_buffer = reserve_sectors(RECOVERY_BUFFER_SECTORS);
    recovery_non_xor_buffer = reserve_sectors(2);
    recovery_read_buffer_size = max_safe_parity_stripe_blocks;
    recovery_read_address = reserve_sectors(recovery_read_buffer_size);
}

void Error_Task()
{
    for (;;) {
        OS_event_flags_get(OS_EVENT_RECOVER);
        if (thread_exit())
            return;
        while (physical_request* request = take_next_request())
            recover(*request);
    }
}

void queue_recovery(physical_request& request)
{
    section_guard guard;
    if (request.logical == recover_logical)
        return to_completion_task(request);

    const bool was_idle = recover_q.empty();
    recover_q.push_back(request);
    if (was_idle)
        OS_event_flags_set(OS_EVENT_RECOVER);
}

bool handle_link_fault(physical_request& /*request*/, u8 /*reason*/)
{
    return false;
}
