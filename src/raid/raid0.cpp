// RAID 0: data striped over the members, without redundancy. A failed member fails the unit.
//
// A request within one stripe row becomes one physical request per member, each its own lock sequence. A request that
// crosses rows becomes one chain with one request per member, each contiguous on its drive, locked and released as
// one. Requests too long for one chain are cut into chunks of 1024 blocks per member.
#include "bkgnd/rebuild.h"
#include "core/drive_params.h"
#include "core/schedule.h"
#include "core/send.h"
#include "os/atomic.h"
#include "raid/geometry.h"
#include "raid/mapped_request.h"
#include "raid/parity.h"
#include "raid/raid_api.h"
#include "ris/queries.h"

namespace {

constexpr u32 ONE_PIECE_SLACK = 16; // what a request may take beyond one chunk and still go out whole

raid_operations raid_0_api;

struct raid0_issue {
    logical_request& request;
    const unit_config& layout;
    bool checking;
    bool own_lock;
};

physical_request& build_entry(const raid0_issue& issue, const mapped_entry& entry, u64 stripe, bool single_buffer)
{
    physical_request& physical = build_physical_request(entry, stripe, issue.layout, issue.request, issue.own_lock);
    build_physical_sgl(physical, entry, issue.layout, issue.request, single_buffer);
    build_cdb(issue.request.command, physical, physical.block, entry.block_count, 0);
    physical.stripe_operation = issue.own_lock;
    return physical;
}

void issue_mapped(const raid0_issue& issue, const mapped_request& mapped, u64 block, u32 count)
{
    if (mapped.drive_count == 0)
        return;
    if (mapped.one_stripe) {
        u64 stripe = block;
        for (u32 i = 0; i < mapped.drive_count; i++) {
            physical_request& physical = build_entry(issue, mapped.entries[i], stripe, true);
            physical.unlock_count = 1;
            stripe += mapped.entries[i].block_count;
            schedule_drive_request(physical, issue.checking);
        }
        return;
    }

    physical_request* head = nullptr;
    physical_request* tail = nullptr;
    for (u32 i = 0; i < mapped.drive_count; i++) {
        physical_request& physical = build_entry(issue, mapped.entries[i], block, false);
        physical.stripe_length = count;
        (tail == nullptr ? head : tail->next_request) = &physical;
        tail = &physical;
    }
    head->unlock_count = static_cast<u8>(mapped.drive_count);
    schedule_drive_request(*head, issue.checking);
}

void multiblock_mapper_raid0(logical_request& request, unit_config& layout)
{
    const bool checking = stripe_lock_checking(request);
    const raid0_issue issue = {request, layout, checking, takes_own_stripe_lock(request, checking)};
    const u32 members = layout.primary_drive_count;
    const u32 chunk = members * CHUNK_BLOCKS_PER_MEMBER;
    const u32 slack = members * CHUNK_SLACK_PER_MEMBER;
    mapped_request mapped;

    if (request.block_count <= chunk + ONE_PIECE_SLACK) {
        map_logical_request(mapped, request.block, request.block_count, 0, layout);
        request.physical_count = mapped.drive_count;
        issue_mapped(issue, mapped, request.block, request.block_count);
        return;
    }

    // The count stays above 0 until the last chunk is mapped, so early completions cannot end the request. Once it
    // is in, the request may end and be reused at any time, so the loop reads nothing of it after the last chunk.
    request.physical_count = ~u32{0};
    u32 entries = 0;
    u32 length = chunk;
    const u32 count = request.block_count;
    const u64 first = request.block;
    for (u32 done = 0; done < count; done += length) {
        const u32 remaining = count - done;
        if (done != 0 && remaining <= chunk + slack)
            length = remaining;
        const u64 start = first + done;
        map_logical_request(mapped, start, length, done, layout);
        entries += mapped.drive_count;
        if (length == remaining)
            OS_AtomicDwordExchangeAdd(&request.physical_count, static_cast<s32>(entries + 1));
        issue_mapped(issue, mapped, start, length);
    }
}

u8 unit_state_raid0(unit_config& layout, bool& changed)
{
    changed = false;
    if (count_drives_in_state(layout, DRIVE_FAILED) != 0)
        return VOLUME_FAILED;
    u8 state = VOLUME_OK;
    for (u8 member : members(layout)) {
        const u8 replacement = read_unlocked(layout.replacement_map[member]);
        const u8 member_state = drive_state_unlocked(layout, member);
        const u8 replacement_state = drive_state_unlocked(layout, replacement);
        if (replacement != member && replacement_state == DRIVE_REBUILDING) {
            const bool predictive_copy = member_state == DRIVE_OK && drive_params[member].predictive_failure_logged;
            state = predictive_copy ? VOLUME_NEEDS_PS_REBUILD : VOLUME_FAILED;
        } else if (replacement != member && member_state == DRIVE_REBUILDING) {
            state = replacement_state == DRIVE_OK ? VOLUME_NEEDS_PS_REBUILD : VOLUME_FAILED;
        } else if (replacement == member && member_state == DRIVE_REBUILDING) {
            // Nothing can be rebuilt from the other members: the drive is what it holds.
            set_drive_state(layout, member, DRIVE_OK);
            assign_unlocked(layout.media_exchange_map, member, true);
            changed = true;
        }
    }
    return state;
}

void regen_request_raid0(physical_request& request, u8 /*unit*/, unit_config& /*layout*/,
                         bool& /*write_failed_on_member*/)
{
    request.driver_status = REQUEST_FAILED;
}

u8 regen_sector_raid0(u32 /*drive*/, u64 /*block*/, u8 /*parity_group*/, unit_config& /*layout*/,
                      physical_request* /*write_sequence*/)
{
    return REGEN_NOT_POSSIBLE;
}

// Only a copy to or from a replacement: the data of a member cannot be computed from the others.
void rebuild_init_raid0(unit_config& layout)
{
    write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
    if (rp_logical == nullptr)
        return;
    for (u8 member : members(*rp_logical)) {
        const u8 replacement = read_unlocked(rp_logical->replacement_map[member]);
        rp.member_slot = member;
        rp.replacement_drive = replacement;
        if (replacement == member)
            continue;
        if (rebuildable_replacement(member) && drive_state_unlocked(layout, replacement) == DRIVE_OK) {
            write_unlocked(rp.drive_rebuilding, member);
            rp.source_drive = replacement;
            write_unlocked(rp.replacing_working_member, 0);
            return;
        }
        if (rebuildable_replacement(replacement) && drive_state_unlocked(layout, member) == DRIVE_OK) {
            write_unlocked(rp.drive_rebuilding, replacement);
            rp.source_drive = member;
            write_unlocked(rp.replacing_working_member, 1);
            write_unlocked(rp.replaced_member, member);
            return;
        }
    }
}

u32 rebuild_iteration_raid0(unit_config& /*layout*/)
{
    const u64 start =
        rp.blocks_left_to_rebuild == REBUILD_POSITION_IS_LARGE ? rp.large_current_block : rp.current_block;
    return copy_or_compare_drives(rp.unit, rp.drive_rebuilding, rp.source_drive, start, rp.iteration_block_count,
                                  *rp_logical, static_cast<range_mode>(rp.compare_mode), REQ_REBUILD);
}

// RAID 0 keeps nothing that a scan could check.
u32 surface_iteration_raid0(u8 /*unit*/, u64 /*block*/, u32 /*count*/)
{
    return SURFACE_STRETCH_FAILED;
}

bool drive_redundancy_raid0(u32 /*drive*/, const unit_config& /*layout*/)
{
    return false;
}

bool pba_to_lba_raid0(const unit_config& layout, u32 position, u64 physical_block, u64& logical_block)
{
    const u64 strip = layout.distribution_factor;
    const u64 in_strip = (physical_block - layout.drive_offset) % strip;
    logical_block = map_physical_block_to_stripe_logical_block(physical_block, layout) + position * strip + in_strip;
    return true;
}

} // namespace

void init_raid_0(raid_operations& row)
{
    raid_0_api = {
        .no_req_mapper = no_req_multiblock_mapper,
        .request_mapper = multiblock_mapper_raid0,
        .unit_state = unit_state_raid0,
        .regen_logical_request = regen_request_raid0,
        .regen_sector = regen_sector_raid0,
        .rebuild_init = rebuild_init_raid0,
        .rebuild_iteration = rebuild_iteration_raid0,
        .surface_iteration = surface_iteration_raid0,
        .drive_redundancy = drive_redundancy_raid0,
        .pba_to_lba = pba_to_lba_raid0,
    };
    row = raid_0_api;
}
