// The two drive-range operations of background work: rebuild a member's blocks from the rest of its parity group, or
// check that the group's blocks XOR to zero; and copy one drive's blocks onto another, or compare the two.
//
// Each runs in the calling task, which sleeps while the drives work. The first request of the chain locks every row
// that the range touches, so host writes to those rows wait until the operation is over.
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "core/drive_params.h"
#include "core/schedule.h"
#include "core/send.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "monitor/monitor.h"
#include "os/atomic.h"
#include "os/task_id.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/raid51.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/queries.h"
#include "util/bits.h"

namespace {

constexpr u32 RANGE_ATTEMPTS = 3;

// The member's replacement, unless only the member itself works.
u8 serving_drive(const unit_config& layout, u8 member)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    return !drive_ok(layout, member) || drive_ok(layout, replacement) ? replacement : member;
}

struct range_job {
    u8 unit;
    u8 target;
    u64 block;
    u32 count;
    unit_config& layout;
    range_mode mode;
    u32 request_flags;
    u8 group;
    u64 row_logical_start;
};

// Every row that the range touches, from the row of its first block.
u32 lock_length(const range_job& job)
{
    const u32 strip = job.layout.distribution_factor;
    const u32 row = job.layout.blocks_per_row;
    if (job.count <= strip)
        return row;
    const u32 groups = max<u32>(job.layout.num_parity_groups, 1);
    return ((divide_up(job.count, strip) - 1) * groups + 1) * row;
}

physical_request& new_range_request(const range_job& job, logical_request& logical, u8 drive)
{
    physical_request& request = new_physical_request({.originator_code = ORIG_INTERNAL_COMMAND,
                                                      .logical = &logical,
                                                      .drive = drive,
                                                      .actual_drive = drive,
                                                      .parity_group_number = job.group,
                                                      .block = job.block,
                                                      .stripe = job.row_logical_start,
                                                      .stripe_length = lock_length(job)});
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(job.count, &desc, 1);
    request.transfer.buffer_index = desc;
    request.transfer.buffer_size = job.count;
    request.transfer.set_buffer(buffer, job.count * SECTOR_SIZE);
    return request;
}

// The target request: written from, or checked in, the result buffer once all sources have ended.
physical_request& target_request(const range_job& job, logical_request& logical, bool zeroed)
{
    physical_request& target = new_range_request(job, logical, job.target);
    target.sequence = &target;
    build_cdb(SCSI_WRITE_10, target, job.block, job.count, 0);
    if (job.mode == RANGE_CHECK)
        target.operation_type = ZERO_CHECK_OPERATION;
    else if (job.mode == RANGE_CHECK_FIND_MISMATCH)
        target.operation_type = ZERO_CHECK_OPERATION_FIND_MM;
    if (zeroed) {
        hal_status fill = {};
        fill.sequence_count = 1;
        XOR_ZeroFill(target.transfer.buffer(), job.count * SECTOR_SIZE, fill, DMA_WAIT);
    }
    return target;
}

struct chain {
    physical_request* sources[MAX_DRIVES];
    u32 count;
    physical_request* target;
    bool source_unusable;
};

void link_and_lock(chain& built)
{
    for (u32 i = 0; i + 1 < built.count; i++)
        built.sources[i]->next_request = built.sources[i + 1];
    physical_request& head = *built.sources[0];
    head.stripe_operation = true;
    head.unlock_count = 1;
    built.target->sequence_count = static_cast<u8>(built.count);
}

// A read of the range: XORed into the result buffer, or with `into_result` read straight into it.
void add_source(chain& built, const range_job& job, logical_request& logical, u8 member, u8 drive, bool into_result)
{
    physical_request* read = nullptr;
    if (into_result) {
        read = &new_physical_request({.originator_code = ORIG_INTERNAL_COMMAND,
                                      .logical = &logical,
                                      .parity_group_number = job.group,
                                      .block = job.block,
                                      .stripe = built.target->stripe,
                                      .stripe_length = built.target->stripe_length});
        read->transfer.set_buffer(built.target->transfer.buffer(), job.count * SECTOR_SIZE);
        build_cdb(SCSI_READ_10, *read, job.block, job.count, 0);
    } else {
        read = &new_range_request(job, logical, member);
        build_cdb(SCSI_READ_10, *read, job.block, job.count, TRANSFER_FOR_XOR);
        read->xor_read = true;
        read->parity_buffer_address = built.target->transfer.sg[0].address;
    }
    read->drive = member;
    read->actual_drive = drive;
    read->sequence = built.target;
    // A check reads the target too; a rebuild's target is marked rebuilding while it is compared.
    const bool rebuilt_target = drive == job.target && drive_state_unlocked(job.layout, drive) == DRIVE_REBUILDING;
    if (!drive_ok(job.layout, drive) && !rebuilt_target)
        built.source_unusable = true;
    surface_analysis_state.current_block[drive] = job.block;
    built.sources[built.count++] = read;
}

// Completion has given back the buffers of the requests that ran; those of an unsent chain go back here.
void free_chain(chain& built)
{
    for (u32 i = 0; i < built.count; i++) {
        if (built.sources[i]->transfer.buffer_index != nullptr)
            XRRAM_Free(built.sources[i]->transfer.buffer_index);
        free_physical_request(*built.sources[i]);
    }
    if (built.target->transfer.buffer_index != nullptr)
        XRRAM_Free(built.target->transfer.buffer_index);
    free_physical_request(*built.target);
}

// The status bits of one attempt. A read that asks to be issued again is a failed one once no attempt is left.
u32 evaluate(const range_job& job, const chain& built, bool may_retry, u32& request_flags, bool& again)
{
    u32 status = 0;
    for (u32 i = 0; i < built.count; i++) {
        const physical_request& read = *built.sources[i];
        if (read.driver_status <= REQUEST_RECOVERED)
            continue;
        if ((read.driver_status & REQUEST_REISSUE) != 0 && may_retry) {
            again = true;
            request_flags |= REQ_RETRIED;
        } else if (!drive_params[read.actual_drive].drive_present) {
            status |= RANGE_NOT_POSSIBLE;
        } else if (job.mode != RANGE_GENERATE && read.actual_drive == job.target) {
            status |= RANGE_TARGET_READ_FAILED;
        } else {
            status |= RANGE_SOURCE_READ_FAILED;
            rebuild_set_read_error(read.actual_drive);
            if (job.mode == RANGE_GENERATE && (job.request_flags & REQ_REBUILD) != 0)
                mp_add(read.actual_drive, MP_REBUILD_READ_ERRORS, 1);
        }
    }
    if (status == 0 && !again && !request_succeeded(built.target->driver_status))
        status = job.mode == RANGE_GENERATE ? RANGE_TARGET_WRITE_FAILED : RANGE_INCONSISTENT;
    return status;
}

// The attempts of either operation; `build` adds the sources of one attempt to the chain.
template <typename Build>
u32 run_range(range_job& job, bool zeroed, Build build)
{
    logical_request& logical = alloc_logical_request();
    logical.retry_count = RANGE_ATTEMPTS;
    u32 request_flags = job.request_flags;
    u32 status = 0;
    bool medium_error_met = false; // after an attempt that met one, only one more is made
    for (u32 attempt = 0; attempt <= RANGE_ATTEMPTS; attempt++) {
        logical.status = 0;
        logical.unit = job.unit;
        logical.wake_id = static_cast<u16>(current_task_id());
        logical.request_type = request_flags;
        logical.block = job.row_logical_start;
        logical.layout = &job.layout;

        chain built = {};
        built.target = &target_request(job, logical, zeroed);
        build(built, logical);
        const bool target_gone =
            (job.request_flags & REQ_REBUILD) != 0 && drive_state_unlocked(job.layout, job.target) != DRIVE_REBUILDING;
        if (built.count == 0 || built.source_unusable || target_gone) {
            free_chain(built);
            status = RANGE_NOT_POSSIBLE;
            break;
        }
        link_and_lock(built);
        logical.physical_count = built.count + 1;
        schedule_drive_request(*built.sources[0], true);
        suspend_until_complete();

        bool again = false;
        const bool may_retry = attempt < RANGE_ATTEMPTS && !medium_error_met;
        status = evaluate(job, built, may_retry, request_flags, again);
        free_chain(built);
        if (!again)
            break;
        medium_error_met = (logical.status & REQUEST_MEDIUM_ERROR) != 0;
    }
    free_logical_request(logical);
    return status & RANGE_NOT_POSSIBLE ? u32{RANGE_NOT_POSSIBLE} : status;
}

range_job make_job(u8 unit, u8 target, u64 block, u32 count, unit_config& layout, range_mode mode, u32 request_flags,
                   u8 group, u64 row_logical_start)
{
    return range_job{
        .unit = unit,
        .target = target,
        .block = block,
        .count = count,
        .layout = layout,
        .mode = mode,
        .request_flags = request_flags,
        .group = group,
        .row_logical_start = row_logical_start,
    };
}

} // namespace

u32 generate_or_check_parity(u8 unit, u8 target, bool second_copy, u64 block, u32 count, unit_config& layout,
                             range_mode mode, u32 request_flags)
{
    const u8 group = map_drive_to_parity_group(target, layout);
    if (group == NO_PARITY_GROUP || count == 0)
        return RANGE_NOT_POSSIBLE;
    range_job job = make_job(unit, target, block, count, layout, mode, request_flags, group,
                             map_physical_block_to_stripe_logical_block(block, layout) + group * layout.blocks_per_row);

    const bool raid51 = layout.ft_mode == FT_RAID51;
    const u32 width = rotation_drives(layout);
    const u32 half = layout.physical_drive_count / 2U;
    const u32 base = raid51 ? (second_copy ? half : 0) : group * layout.drives_per_group;
    // The target's place within its row. In generate mode it is no source; nor, for RAID 5+1, is its pair, whichever
    // copy the target is in.
    u32 target_index = width;
    u32 target_position = 0;
    for (u32 i = 0; i < layout.physical_drive_count; i++) {
        const u8 member = layout.drive_list[i];
        if (member == target || read_unlocked(layout.replacement_map[member]) == target) {
            target_index = raid51 ? i % half : i - group * layout.drives_per_group;
            target_position = i;
            break;
        }
    }

    return run_range(job, true, [&](chain& built, logical_request& logical) {
        for (u32 index = 0; index < width; index++) {
            if (mode == RANGE_GENERATE && index == target_index)
                continue;
            u8 member = layout.drive_list[base + index];
            u8 drive = serving_drive(layout, member);
            if (index == target_index) {
                // A check reads the target itself in its place, not whichever drive serves that place for reads.
                member = layout.drive_list[target_position];
                drive = target;
            } else if (raid51 && !drive_ok(layout, drive)) {
                member = drive_idx_to_mirror_without_spare(base + index, layout);
                drive = serving_drive(layout, member);
            }
            add_source(built, job, logical, member, drive, false);
        }
    });
}

u32 copy_or_compare_drives(u8 unit, u8 target, u8 source, u64 block, u32 count, unit_config& layout, range_mode mode,
                           u32 request_flags)
{
    const u8 group = map_drive_to_parity_group(source, layout);
    if (group == NO_PARITY_GROUP || count == 0)
        return RANGE_NOT_POSSIBLE;
    range_job job = make_job(unit, target, block, count, layout, mode, request_flags, group,
                             map_physical_block_to_stripe_logical_block(block, layout));
    const bool copy = mode == RANGE_GENERATE;
    return run_range(job, !copy, [&](chain& built, logical_request& logical) {
        add_source(built, job, logical, source, source, copy);
        if (!copy)
            add_source(built, job, logical, target, target, false);
    });
}
