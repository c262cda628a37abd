// What the mirror levels (RAID 1, RAID 1+0 and the N-way mirror) tell the rest of the firmware besides mapping: the
// volume state that the members' states amount to, a failed read served from another copy, one sector read from
// another copy, which drive a rebuild fills and from which copy, one stretch of a rebuild, and one stretch of the
// surface scan, which keeps the copies alike.
//
// The unit state runs inside the firmware-wide section (its caller holds it) and may change the unit's record; the
// caller saves it. The regeneration runs in the ERROR task on its reserved requests; the rebuild and surface steps run
// in the background task and sleep while the drives work.
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "core/schedule.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/task_id.h"
#include "parse/event.h"
#include "parse/recover.h"
#include "parse/remap.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "raid/mirror.h"
#include "raid/parity.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"

namespace {

constexpr u8 SECTOR_READ_LIMIT = 3; // an internal command's status up to this is a success

u32 copies_of(const unit_config& layout)
{
    if (layout.mirror_copies != 0)
        return layout.mirror_copies;
    return layout.primary_drive_count == 0 ? 1 : layout.physical_drive_count / layout.primary_drive_count;
}

// Copy `n` of the position's primary position, as a position.
u32 nth_copy(u32 primary, u32 n, const unit_config& layout)
{
    return primary + n * layout.primary_drive_count;
}

// ---- Unit state ----

struct position_copies {
    u32 lost;
    u32 rebuilding;
    u32 spare_rebuilding;
    u32 rebuilt_replacement; // rebuilding, but the replacement holds the data
    u32 predictive;
};

position_copies classify(u32 primary, const unit_config& layout)
{
    position_copies c = {};
    for (u32 n = 0; n < copies_of(layout); n++) {
        const u8 member = primary_drive_idx_to_nth_mirror_without_spare(primary, n, layout);
        const u8 replacement = read_unlocked(layout.replacement_map[member]);
        const u8 own = drive_state_unlocked(layout, member);
        const u8 spare = drive_state_unlocked(layout, replacement);
        const bool replaced = replacement != member;
        if ((own == DRIVE_FAILED && spare == DRIVE_FAILED) || (own == DRIVE_WRONG_REPLACE && spare != DRIVE_OK))
            c.lost++;
        else if (own == DRIVE_REBUILDING && (!replaced || spare != DRIVE_OK))
            c.rebuilding++;
        else if (own == DRIVE_FAILED && spare == DRIVE_REBUILDING)
            c.spare_rebuilding++;
        else if (own == DRIVE_REBUILDING && spare == DRIVE_OK)
            c.rebuilt_replacement++;
        else if (own == DRIVE_OK && spare == DRIVE_REBUILDING && drive_params[member].predictive_failure_logged)
            c.predictive++;
    }
    return c;
}

bool no_copy_holds_data(const position_copies& c, const unit_config& layout)
{
    return c.lost + c.rebuilding + c.spare_rebuilding == copies_of(layout);
}

// Members being rebuilt are declared OK where no copy holds the data: there is nothing to rebuild them from. A member
// whose position still has a copy that holds the data stays to be rebuilt from it; declared OK, it would serve reads
// with what it held before it left.
bool declare_rebuilding_members_ok(unit_config& layout)
{
    bool changed = false;
    for (u32 p = 0; p < layout.primary_drive_count; p++) {
        if (!no_copy_holds_data(classify(p, layout), layout))
            continue;
        for (u32 n = 0; n < copies_of(layout); n++) {
            const u8 member = primary_drive_idx_to_nth_mirror_without_spare(p, n, layout);
            if (drive_state_unlocked(layout, member) != DRIVE_REBUILDING)
                continue;
            set_drive_state(layout, member, DRIVE_OK);
            assign_unlocked(layout.media_exchange_map, member, true);
            changed = true;
        }
    }
    return changed;
}

struct ranked_state {
    u8 state;
    u8 rank;
};

ranked_state position_state(const position_copies& c, const unit_config& layout)
{
    if (no_copy_holds_data(c, layout))
        return {VOLUME_FAILED, 5};
    if (c.rebuilding + c.spare_rebuilding + c.rebuilt_replacement > 0)
        return {VOLUME_NEEDS_REBUILD, 4};
    if (c.predictive > 0)
        return {VOLUME_NEEDS_PS_REBUILD, 3};
    if (c.lost > 0)
        return {VOLUME_DEGRADED, 2};
    return {VOLUME_OK, 1};
}

// ---- Regeneration ----

// The same read as the failed one, to another drive, into the same host buffers, waited for.
u8 reread(const physical_request& failed, u8 drive, const unit_config& layout)
{
    physical_request& read = *regen_request[0];
    vmk_Memcpy(&read, &failed, sizeof(read));
    // The buffers stay the failed request's own, and its chain holds the row: completing this one must release none
    // of them, and this one, of no sequence, could never give a lock back.
    detach_as_internal(read, recover_logical);
    read.operation_type = DISK_OPERATION;
    read.sequence_count = 0;
    read.driver_status = REQUEST_GOOD;
    read.iop_error = IOP_OK;
    read.actual_drive = drive;
    read.recover_retry_count = 0; // the failed request's retries were made on another drive

    logical_request& logical = *recover_logical;
    logical.status = 0;
    logical.physical_count = 1;
    logical.unit = failed.logical->unit;
    logical.request_type = failed.logical->request_type | REQ_RECOVERY;
    logical.wake_id = ERROR_TASK;
    logical.layout = const_cast<unit_config*>(&layout);
    schedule_drive_request(read, false);
    suspend_until_complete();
    return read.driver_status;
}

// A copy that fails its read is judged as any drive whose read fails: retried, reset, and failed once beyond help. A
// copy that times out would otherwise be reset and asked again at every reissue of every read, for as long as the
// host keeps sending them, while the unit went on as if that copy held its data.
bool read_from_copy(const physical_request& failed, u8 drive, unit_config& layout)
{
    if (request_succeeded(reread(failed, drive, layout)))
        return true;
    return !process_errors(*regen_request[0], &layout, *recover_physical);
}

// A drive declared OK because no copy of its position was left holds what it held before, none of the unit's data: it
// serves no read until the host has accepted the exchange of media.
bool holds_copy(const unit_config& layout, u8 drive)
{
    return drive_ok(layout, drive) && !has_unlocked(layout.media_exchange_map, drive);
}

// ---- Rebuild ----

bool predicts_failure(u8 drive)
{
    return drive < MAX_DRIVES && drive_params[drive].predictive_failure_logged;
}

// Finds the position's copy that the rebuild is to fill. `second_pass`: a spare that takes over from a member that
// still works.
bool rebuild_raid1_find_rebuilding_drive(u32 primary, bool second_pass, const unit_config& layout)
{
    const u32 copies = copies_of(layout);
    for (u32 n = 0; n < copies && !second_pass; n++) {
        const u8 member = primary_drive_idx_to_nth_mirror_without_spare(primary, n, layout);
        if (rebuildable_replacement(member)) {
            write_unlocked(rp.drive_rebuilding, member);
            return true;
        }
    }
    for (u32 n = 0; n < copies; n++) {
        const u8 member = primary_drive_idx_to_nth_mirror_without_spare(primary, n, layout);
        const u8 replacement = read_unlocked(layout.replacement_map[member]);
        if (!second_pass && drive_state_unlocked(layout, member) != DRIVE_FAILED)
            continue;
        if (rebuildable_replacement(replacement)) {
            write_unlocked(rp.drive_rebuilding, replacement);
            write_unlocked(rp.replacing_working_member, 1);
            write_unlocked(rp.replaced_member, member);
            return true;
        }
    }
    return false;
}

// The copy to read from: a working drive that does not predict its failure, a member before a replacement.
u8 choose_source(u32 primary, const unit_config& layout)
{
    const u32 copies = copies_of(layout);
    for (u32 round = 0; round < 4; round++) {
        const bool replacements = (round & 1) != 0;
        const bool healthy_only = round < 2;
        for (u32 n = 0; n < copies; n++) {
            const u8 member = primary_drive_idx_to_nth_mirror_without_spare(primary, n, layout);
            const u8 drive = replacements ? read_unlocked(layout.replacement_map[member]) : member;
            if (drive_ok(layout, drive) && (!healthy_only || !predicts_failure(drive)))
                return drive;
        }
    }
    return NO_REBUILD_DRIVE;
}

bool find_target_and_source(u32 primary, bool second_pass, const unit_config& layout)
{
    rp.member_slot = layout.drive_list[primary];
    rp.replacement_drive = read_unlocked(layout.replacement_map[rp.member_slot]);
    write_unlocked(rp.replacing_working_member, 0);
    write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
    if (!rebuild_raid1_find_rebuilding_drive(primary, second_pass, layout))
        return false;
    rp.source_drive = choose_source(primary, layout);
    if (rp.source_drive == NO_REBUILD_DRIVE)
        write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
    return true;
}

u32 copy_from(u8 source, u64 start, u32 count, unit_config& layout)
{
    return copy_or_compare_drives(rp.unit, rp.drive_rebuilding, source, start, count, layout,
                                  static_cast<range_mode>(rp.compare_mode), REQ_REBUILD);
}

// ---- Surface scan ----

struct scan_range {
    u8 unit;
    u64 block;
    u32 count;
    unit_config& layout;
};

// The host forbids the scan to rewrite any copy, also to initialise the unit.
bool never_repair(const unit_config& layout)
{
    return (read_unlocked(layout.cv_ctl) & CV_NEVER_REPAIR) != 0;
}

u8 effective_copy(u32 primary, u32 n, const unit_config& layout)
{
    return raid1_effective_drive(nth_copy(primary, n, layout), layout);
}

u32 compare_copies(const scan_range& range, u8 target, u8 source, range_mode mode)
{
    return copy_or_compare_drives(range.unit, target, source, range.block, range.count, range.layout, mode,
                                  REQ_SURFACE_SCAN);
}

// With more than two copies, the copies that more than half agree with; they outvote the rest.
u32 find_majority(u32 primary, const scan_range& range, bool (&in_majority)[MAX_DRIVES])
{
    const u32 copies = copies_of(range.layout);
    for (u32 e = 0; e < (copies + 1) / 2; e++) {
        vmk_Memset(in_majority, 0, sizeof(in_majority));
        in_majority[e] = true;
        u32 agreeing = 1;
        for (u32 k = e + 1; k < copies; k++) {
            if (compare_copies(range, effective_copy(primary, k, range.layout),
                               effective_copy(primary, e, range.layout), RANGE_CHECK) == 0) {
                in_majority[k] = true;
                agreeing++;
            }
        }
        if (agreeing > copies / 2)
            return agreeing;
    }
    return 0;
}

// One position's copies against its effective drive. A copy that the majority outvotes is rewritten.
u32 scan_and_fix_way(u32 primary, const scan_range& range, range_mode mode)
{
    const unit_config& layout = range.layout;
    const u32 copies = copies_of(layout);
    const u8 x = raid1_effective_drive(primary, layout);
    u32 first_status = 0;
    for (u32 n = 1; n < copies && first_status == 0; n++)
        first_status = compare_copies(range, effective_copy(primary, n, layout), x, mode);
    if (first_status == 0) {
        surface_analysis_state.clean_run++;
        return 0;
    }
    surface_analysis_state.clean_run = 0;
    if (copies <= 2 || never_repair(layout))
        return first_status;

    bool in_majority[MAX_DRIVES] = {};
    if (find_majority(primary, range, in_majority) == 0)
        return first_status;
    u32 source_copy = 1;
    while (source_copy < copies && !in_majority[source_copy])
        source_copy++;
    if (source_copy == copies)
        return RANGE_INCONSISTENT;
    const u8 source = effective_copy(primary, source_copy, layout);
    u32 status = 0;
    for (u32 n = 0; n < copies; n++) {
        if (n != 0 && in_majority[n])
            continue;
        const u32 copied = compare_copies(range, effective_copy(primary, n, layout), source, RANGE_GENERATE);
        if (copied != 0)
            status = copied;
    }
    return status;
}

void report_inconsistency(const scan_range& range, u64 first_block, u8 x)
{
    surface_analysis_record& scan = surface_analysis_state;
    scan.found_inconsistency = 1;
    surface_mark(range.layout, SURFACE_INCONSISTENCY_FOUND);
    if (scan.inconsistency_reports[range.unit] >= ALERTS_PER_UNIT)
        return;
    if ((global_ris->ctlr.misc_cfg_flags & MSCF_REPORT_MIRROR_MISMATCH) != 0) {
        log_event(EVENT_INCONSISTENT_STRIPE, range.unit, static_cast<u32>(first_block >> 32),
                  static_cast<u32>(first_block), range.count, x);
        sob_alert("Inconsistent mirrored drives, U%02u LBA=0x%llX count=0x%X\n", range.unit,
                  static_cast<unsigned long long>(first_block), range.count);
        if (scan.inconsistency_reports[range.unit] == 0)
            sob_alert("Inconsistent mirrors may be normal due to OS page files, delayed writes, etc\n");
    }
    scan.inconsistency_reports[range.unit]++;
}

// Every other copy made like the effective drive. Answers the last status that was not 0.
u32 copy_over_others(u32 primary, const scan_range& range, u8 x)
{
    u32 status = 0;
    for (u32 n = 1; n < copies_of(range.layout); n++) {
        const u32 copied = compare_copies(range, effective_copy(primary, n, range.layout), x, RANGE_GENERATE);
        if (copied != 0)
            status = copied;
    }
    return status;
}

// A read that failed while the unit is OK marks the unit, and is told once.
void note_unreadable(const scan_range& range, u32 status)
{
    unit_config& layout = range.layout;
    if ((status & (RANGE_SOURCE_READ_FAILED | RANGE_TARGET_READ_FAILED)) == 0 ||
        volume_state_unlocked(layout) != VOLUME_OK)
        return;
    surface_mark(layout, SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS);
    const surface_analysis_record& scan = surface_analysis_state;
    if ((scan.flags_at_start & SURFACE_BAD_BLOCKS_REPORTED) == 0)
        log_event(EVENT_SURFACE_UNREADABLE, range.unit, static_cast<u32>(scan.stretch_block >> 32),
                  static_cast<u32>(scan.stretch_block), scan.stretch_length, NO_DRIVE);
}

// One position of an initialised unit: a mismatch is reported, unless the write cache explains it.
// Answers the status for the common handling, or 0 when it was reported.
u32 check_trusted_position(u32 primary, scan_range& range)
{
    surface_analysis_record& scan = surface_analysis_state;
    const unit_config& layout = range.layout;
    scan.dirt_cleared = 0;
    const u32 status = scan_and_fix_way(primary, range, RANGE_CHECK_FIND_MISMATCH);
    if (status != RANGE_INCONSISTENT)
        return status;
    const u64 first_block = scan.stretch_block + u64{primary} * layout.distribution_factor;
    if (scan.dirt_cleared != 0 ||
        check_inconsistency_expected_due_to_new_dirt(range.unit, scan.stretch_block, scan.stretch_length))
        return status;
    report_inconsistency(range, first_block, raid1_effective_drive(primary, layout));
    return 0;
}

} // namespace

u8 unit_state_raid1(unit_config& layout, bool& changed)
{
    changed = false;
    if (layout.volume_state == VOLUME_FAILED)
        changed = declare_rebuilding_members_ok(layout);
    if (count_drives_in_state(layout, DRIVE_FAILED) == 0 && count_drives_in_state(layout, DRIVE_REBUILDING) == 0)
        return VOLUME_OK;

    const u32 primaries = layout.primary_drive_count;
    for (u32 p = 0; p < primaries; p++) {
        if (!no_copy_holds_data(classify(p, layout), layout))
            continue;
        if (declare_rebuilding_members_ok(layout))
            changed = true;
        // Members declared OK hold no copy of the data: the copies are to be made alike anew.
        if (changed)
            write_unlocked(layout.waiting_first_write, 1);
        break;
    }

    ranked_state unit = {VOLUME_OK, 0};
    for (u32 p = 0; p < primaries; p++) {
        const ranked_state candidate = position_state(classify(p, layout), layout);
        if (candidate.rank > unit.rank)
            unit = candidate;
        if (unit.state == VOLUME_FAILED)
            break;
    }
    return unit.state;
}

void regen_request_raid1(physical_request& request, u8 /*unit*/, unit_config& layout, bool& write_failed_on_member)
{
    if (!is_drive_read(request)) {
        // The other copies hold what a failed member missed.
        if (volume_state_unlocked(layout) != VOLUME_FAILED &&
            drive_state_unlocked(layout, request.drive) == DRIVE_FAILED) {
            request.driver_status = REQUEST_RECOVERED;
        } else {
            write_failed_on_member = true;
            request.driver_status = REQUEST_FAILED;
        }
        return;
    }

    const u32 position = drive_from_physical_drive(request.drive, layout);
    const u32 copies = copies_of(layout);
    if (position != NO_POSITION && layout.physical_drive_count != 0) {
        for (u32 n = 1; n < copies; n++) {
            const u32 other = (position + n * layout.primary_drive_count) % layout.physical_drive_count;
            const u8 drive = raid1_effective_drive(other, layout);
            for (u32 attempt = 0; attempt < 2 && holds_copy(layout, drive); attempt++) {
                if (read_from_copy(request, drive, layout)) {
                    request.driver_status = REQUEST_RECOVERED;
                    return;
                }
            }
        }
    }
    request.driver_status = REQUEST_FAILED;
}

u8 regen_sector_raid1(u32 drive, u64 block, u8 /*parity_group*/, unit_config& layout,
                      physical_request* /*write_sequence*/)
{
    if (block < layout.drive_offset || block >= layout.drive_offset + layout.blocks_per_drive || drive >= MAX_DRIVES)
        return REGEN_NOT_POSSIBLE;

    const u8 replaced = spare_to_replaced_drive(layout, static_cast<u8>(drive));
    if (replaced != NO_DRIVE) {
        const u8 replacement = read_unlocked(layout.replacement_map[replaced]);
        const bool member_serves = drive_ok(layout, replaced) && !drive_ok(layout, replacement);
        const u8 serving = member_serves ? replaced : replacement;
        if (serving != drive && drive_ok(layout, serving)) {
            const u8 status = regen_read_sector(serving, block, 0, 0);
            if (status <= SECTOR_READ_LIMIT)
                return status;
        }
    }

    const u32 position = drive_from_physical_drive(replaced != NO_DRIVE ? replaced : drive, layout);
    if (position == NO_POSITION || layout.primary_drive_count == 0)
        return REGEN_NOT_POSSIBLE;
    const u32 primary = position % layout.primary_drive_count;
    for (u32 n = 0; n < copies_of(layout); n++) {
        const u32 other = nth_copy(primary, n, layout);
        if (other == position)
            continue;
        const u8 source = raid1_effective_drive(other, layout);
        if (source == drive || !drive_ok(layout, source))
            continue;
        const u8 status = regen_read_sector(source, block, 0, 0);
        if (status <= SECTOR_READ_LIMIT)
            return status;
    }
    return REGEN_NOT_POSSIBLE;
}

void rebuild_init_raid1(unit_config& layout)
{
    rp.source_drive = NO_REBUILD_DRIVE;
    for (u32 pass = 0; pass < 2; pass++) {
        for (u32 p = 0; p < layout.primary_drive_count; p++) {
            if (find_target_and_source(p, pass == 1, layout))
                return;
        }
    }
    write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
}

u32 rebuild_iteration_raid1(unit_config& layout)
{
    const u64 start =
        rp.blocks_left_to_rebuild == REBUILD_POSITION_IS_LARGE ? rp.large_current_block : u64{rp.current_block};
    const u32 count = rp.iteration_block_count;
    u32 status = copy_from(rp.source_drive, start, count, layout);
    if (status != RANGE_SOURCE_READ_FAILED)
        return status;

    // The source could not be read: any other working copy of the position may stand in, members first.
    const u32 copies = copies_of(layout);
    for (u32 round = 0; round < 2; round++) {
        for (u32 n = 0; n < copies; n++) {
            const u8 member = primary_drive_to_nth_mirror_without_spare(rp.member_slot, n, layout);
            if (member == NO_REBUILD_DRIVE)
                continue;
            const u8 candidate = round == 0 ? member : read_unlocked(layout.replacement_map[member]);
            if ((round == 1 && candidate == member) || candidate == rp.source_drive || !drive_ok(layout, candidate))
                continue;
            status = copy_from(candidate, start, count, layout);
            if (status != RANGE_SOURCE_READ_FAILED)
                return status;
        }
    }
    return status;
}

u32 surface_iteration_raid1(u8 unit, u64 block, u32 count)
{
    unit_config& layout = current_layout(unit);
    surface_analysis_record& scan = surface_analysis_state;
    scan.stretch_block = map_physical_block_to_stripe_logical_block(block, layout);
    scan.stretch_length = layout.blocks_per_row;
    scan_range range = {.unit = unit, .block = block, .count = count, .layout = layout};

    u32 result = 0;
    for (u32 p = 0; p < layout.primary_drive_count; p++) {
        const u8 x = raid1_effective_drive(p, layout);
        u32 status = 0;
        if ((surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0) {
            const u64 first_block = scan.stretch_block + u64{p} * layout.distribution_factor;
            if (first_block >= layout.logical_blocks)
                continue;
            range.count = static_cast<u32>(min<u64>(range.count, layout.logical_blocks - first_block));
            status = check_trusted_position(p, range);
        } else if (scan.clean_run >= CONSISTENT_CHECKS_TO_TRUST || never_repair(layout)) {
            status = scan_and_fix_way(p, range, RANGE_CHECK);
            if (status != 0) {
                scan.inconsistent_sector[unit] = block;
                if (!never_repair(layout))
                    status = copy_over_others(p, range, x);
            }
        } else {
            // Not yet relied on: the copies are made like the one that serves reads.
            status = copy_over_others(p, range, x);
        }
        note_unreadable(range, status);
        if (status != 0)
            result = SURFACE_STRETCH_FAILED;
    }
    return result;
}
