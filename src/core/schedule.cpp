// Takes a chain through its stripe lock and the wait for its buffers, and then decides for each request whether and
// to which drive it goes.
#include "core/schedule.h"

#include "bkgnd/rebuild.h"
#include "cache/cache.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/host_copy.h"
#include "core/stripe_lock.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "log/lockup.h"
#include "os/section.h"
#include "parse/recover.h"
#include "raid/parity.h"
#include "ris/ris.h"
#include "util/bits.h"
#include "wire/ris.h"

linked_queue<physical_request, &physical_request::next_free> wait_physical;

u32 prioritized_lp_reqs_lock_wait;
u32 prioritized_lp_reqs_cache_retry;
u32 ready_physicals_processed;
bool elevate_bkgnd_priority;

namespace {

// ---- Promotion ----

// Moves the requests of every logical request that is `wanted` from the low-priority queues into the elevators.
template <typename Predicate>
u32 promote_queued(Predicate wanted)
{
    u32 promoted = 0;
    for (drive_dispatch& drive : pdd) {
        physical_request* previous = nullptr;
        physical_request* next = drive.low_priority.head;
        while (physical_request* request = next) {
            next = request->elevator_down;
            if (wanted(*request->logical)) {
                request->logical->request_type |= REQ_PROMOTED;
                do_elevator(drive.low_priority.remove_after(previous));
                promoted++;
            } else {
                previous = request;
            }
        }
    }
    return promoted;
}

// ---- Operations ----

bool transfer_pending(const physical_request& request)
{
    return request.wcxc_transfer_status.sequence_count != 0;
}

// A member that still works serves the reads until its replacement is complete.
u8 drive_for_read(const unit_config& layout, u8 member)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    const bool member_serves =
        drive_state_unlocked(layout, member) == DRIVE_OK && drive_state_unlocked(layout, replacement) != DRIVE_OK;
    return member_serves ? member : replacement;
}

// A write goes to the replacement first; its completion repeats it on a member that still works.
u8 drive_for_write(const unit_config& layout, u8 member)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    const bool member_serves =
        drive_state_unlocked(layout, member) == DRIVE_OK && drive_state_unlocked(layout, replacement) == DRIVE_FAILED;
    return member_serves ? member : replacement;
}

// The drive has not the unit's data for the read: its blocks are not rebuilt yet, or it was declared OK when no copy
// of its data was left (a read mapped before that must not be served from it).
bool lacks_data_to_read(const physical_request& request, const unit_config& layout, u8 state)
{
    if (state == DRIVE_REBUILDING)
        return reading_from_rebuilt_blocks(request, request.actual_drive);
    return has_unlocked(layout.media_exchange_map, request.actual_drive);
}

void complete_unsent(physical_request& request, u8 status)
{
    request.driver_status = status;
    request.iop_error = IOP_FAILED_BY_FIRMWARE;
    physical_request_complete(request);
}

void start_disk_operation(physical_request& request)
{
    const unit_config& layout = *request.logical->layout;
    const bool internal = request.originator_code == ORIG_INTERNAL_COMMAND;
    const bool write = is_drive_write(request);

    request.retry_count = DRIVE_RETRIES;
    request.reset_count = 0;
    if (!internal)
        request.actual_drive = write ? drive_for_write(layout, request.drive) : drive_for_read(layout, request.drive);

    const u8 state = drive_state_unlocked(layout, request.actual_drive);
    if (state == DRIVE_FAILED) {
        // While the volume stands, its redundancy holds what the failed drive misses. A RAID 0 member holds the only
        // copy of its data, whatever the volume's state says yet.
        const bool held_elsewhere = volume_state_unlocked(layout) != VOLUME_FAILED && layout.ft_mode != FT_RAID0;
        complete_unsent(request, write && held_elsewhere ? REQUEST_RECOVERED : REQUEST_FAILED);
    } else if (!internal && is_drive_read(request) && lacks_data_to_read(request, layout, state)) {
        complete_unsent(request, REQUEST_FAILED);
    } else {
        queue_elevator_request(request);
    }
}

void start_host_buffer_operation(physical_request& request)
{
    const physical_transfer& data = request.transfer;
    const u32 direction = is_drive_read(request) ? COPY_TO_HOST : COPY_FROM_HOST;

    request.wcxc_transfer_status.callback = nullptr;
    MEM_SGHostCopy(*request.logical, data.sg[0].address, data.buffer_size * SECTOR_SIZE, data.sg_offset,
                   direction | COPY_ASYNC, &request.wcxc_transfer_status);
    if (transfer_pending(request))
        SetDMACallback(to_completion_task, request);
    else
        to_completion_task(request);
}

void start_zero_check(physical_request& request)
{
    const physical_transfer& data = request.transfer;
    hal_status& record = request.wcxc_transfer_status;

    record.sequence_count = 1;
    SetDMACallback(complete_zero_check, request);
    // A check that never started ends through its record too, which takes the request off the list of those waiting.
    if (HAL_API_DMA_PatternCheck(0, 0, 0, data.sg[0].address, data.buffer_size * SECTOR_SIZE, record) != 0)
        complete_transfer(record, TRANSFER_FAILED);
}

void start_recover_operation(physical_request& request)
{
    const unit_config& layout = *request.logical->layout;
    if (request.originator_code != ORIG_INTERNAL_COMMAND)
        request.actual_drive = is_drive_write(request) ? read_unlocked(layout.replacement_map[request.drive])
                                                       : drive_for_read(layout, request.drive);
    queue_recovery(request);
}

void start_operation(physical_request& request)
{
    switch (request.operation_type) {
    case DISK_OPERATION:
        return start_disk_operation(request);
    case HOST_BUFFER_OPERATION:
        return start_host_buffer_operation(request);
    case ZERO_CHECK_OPERATION:
    case ZERO_CHECK_OPERATION_FIND_MM:
        return start_zero_check(request);
    case RECOVER_OPERATION:
        return start_recover_operation(request);
    default:
        LOCKUP(LU_REQ_INVALID_PHYSICAL_OP);
    }
}

} // namespace

void schedule_drive_request_init()
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        drive_params[drive].qdepth_limit = QDEPTH_UNKNOWN;
        drive_params[drive].inquiry().peripheral = INQUIRY_NO_DEVICE;
    }
}

void schedule_drive_request(physical_request& chain, bool check_locks)
{
    section_guard guard;
    if (check_locks) {
        const stripe_lock* holder = stripe_locked(chain);
        if (holder != nullptr || stripe_waiting(chain) != nullptr)
            return queue_stripe_wait(chain, holder, false, false);
    }
    if (chain.stripe_operation)
        lock_stripe(chain);
    schedule_locked_drive_request(chain);
}

void schedule_locked_drive_request(physical_request& chain)
{
    section_guard guard;
    if (transfer_pending(chain)) {
        wait_physical.push_back(chain);
        SetDMACallback(process_ready_physicals, chain);
    } else {
        queue_all_requests(chain);
    }
}

void process_ready_physicals()
{
    section_guard guard;
    while (!wait_physical.empty() && !transfer_pending(*wait_physical.head)) {
        ready_physicals_processed++;
        queue_all_requests(*wait_physical.pop_front());
    }
}

void queue_all_requests(physical_request& chain)
{
    if ((chain.logical->request_type & (REQ_CACHE_FLUSH | REQ_PROMOTED)) == REQ_CACHE_FLUSH)
        check_flush_prioritization_needed(*chain.logical);

    // A request may be free by the time it has been started.
    physical_request* next = &chain;
    while (physical_request* request = next) {
        next = request->next_request;
        start_operation(*request);
    }
}

void prioritize_locked_physicals(const stripe_lock* lock)
{
    if (lock == nullptr || lock->owner == nullptr || !has_low_priority(*lock->owner))
        return;
    lock->owner->request_type |= REQ_PROMOTED;
    prioritized_lp_reqs_lock_wait +=
        promote_queued([&](const logical_request& other) { return &other == lock->owner; });
}

void prioritize_cache_physicals(const logical_request& waiting)
{
    const unit_config& layout = *waiting.layout;
    const bool by_rows = layout.ft_mode != FT_RAID0 && layout.blocks_per_row != 0;
    const u64 grain = by_rows ? layout.blocks_per_row : CACHE_LINE_BLOCKS;
    const u64 start = waiting.block - waiting.block % grain;
    const u64 length = round_up(waiting.block + waiting.block_count, grain) - start;
    const auto in_the_way = [&](const logical_request& other) {
        return other.unit == waiting.unit && ranges_overlap(other.block, other.block_count, start, length);
    };

    prioritized_lp_reqs_cache_retry += promote_queued(in_the_way);

    for (physical_request* waiter = ldd[waiting.unit].stripe_wait.head; waiter != nullptr;
         waiter = waiter->next_stripe) {
        if (in_the_way(*waiter->logical)) {
            waiter->logical->request_type |= REQ_PROMOTED;
            prioritize_locked_physicals(stripe_locked(*waiter));
        }
    }
}

void queue_stripe_wait(physical_request& chain, const stripe_lock* holder, bool at_front, bool no_free)
{
    stripe_wait_queue& queue = no_free ? stripe_wait_no_free : ldd[chain.logical->unit].stripe_wait;
    if (at_front)
        queue.push_front(chain);
    else
        queue.push_back(chain);
    locked_stripe_waiting++;

    if ((chain.logical->request_type & (REQ_HOST_COMMAND | REQ_PROMOTED)) != 0)
        prioritize_locked_physicals(holder);
}
