// What the parity levels tell the rest of the firmware besides mapping: the volume state that the members' states
// amount to, which drive a rebuild fills and from what, one stretch of a rebuild, and one stretch of the surface scan,
// which initialises, checks and repairs the parity.
//
// The unit state runs inside the firmware-wide section (its caller holds it) and may change the unit's record; the
// caller saves it. The rebuild and surface steps run in the background task and sleep while the drives work; the range
// operations take the stripe locks of the rows they touch.
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "log/log.h"
#include "os/atomic.h"
#include "parse/event.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"
#include "wire/limits.h"

#include <bit>

namespace {

// ---- Unit state ----

// The member counts of one parity group.
struct group_counts {
    int failed;               // h: failed, through their replacement
    int rebuilding;           // l
    int spare_replacements;   // e: failed members whose spare is rebuilding
    int rebuilt_replacements; // f: rebuilding members whose spare holds their data
    int predictive_copies;    // g: working members whose spare is being filled
};

group_counts count_group(const unit_config& layout, u8 group)
{
    return {
        .failed = count_drives_in_group_in_state(layout, group, DRIVE_FAILED),
        .rebuilding = count_drives_in_group_in_state(layout, group, DRIVE_REBUILDING),
        .spare_replacements = count_spare_replacement_drives_in_group(layout, group),
        .rebuilt_replacements = count_spare_ok_drives_in_group(layout, group),
        .predictive_copies = count_predictive_spare_replacement_drives_in_group(layout, group),
    };
}

bool is_bad(u8 state)
{
    return state == VOLUME_FAILED || state == VOLUME_NEEDS_REBUILD;
}

u8 needs_rebuild(u8 state)
{
    return state == VOLUME_FAILED ? state : u8{VOLUME_NEEDS_REBUILD};
}

u8 needs_ps_rebuild(u8 state)
{
    return is_bad(state) ? state : u8{VOLUME_NEEDS_PS_REBUILD};
}

// A new group whose every drive is marked rebuilding holds no data worth rebuilding: its members are declared OK, and
// the surface scan builds the parity instead.
void declare_group_ok(unit_config& layout, u8 group, bool& changed)
{
    const u32 first = u32{group} * layout.drives_per_group;
    for (u32 i = first; i < first + layout.drives_per_group && i < layout.physical_drive_count; i++) {
        const u8 member = layout.drive_list[i];
        const u8 replacement = read_unlocked(layout.replacement_map[member]);
        const bool member_ok = drive_state_unlocked(layout, member) == DRIVE_OK;
        const u8 serving = !member_ok || drive_state_unlocked(layout, replacement) == DRIVE_OK ? replacement : member;
        if (drive_state_unlocked(layout, serving) != DRIVE_REBUILDING)
            continue;
        set_drive_state(layout, serving, DRIVE_OK);
        assign_unlocked(layout.media_exchange_map, serving, true);
        changed = true;
    }
    set_surface_flags(layout, 0);
    write_unlocked(layout.waiting_first_write, 1);
    layout.surface_block = layout.drive_offset;
}

// The group's share of the unit's state.
u8 judge_group(unit_config& layout, u8 group, u8 result, bool& changed)
{
    const group_counts c = count_group(layout, group);
    if (c.failed == 0 && c.rebuilding == 0)
        return result;

    // Once a member is really lost, the parity is all there is: it is relied on from now on. A member that is copied
    // back from the spare that holds its data is not lost: an initialising pass still owed, as after a rebuild onto
    // that spare that left untouched rows alone, must still make the parity of those rows from the spare's blocks.
    if (layout.num_parity_groups <= 1 && c.rebuilding - c.predictive_copies - c.rebuilt_replacements + c.failed > 0) {
        set_surface_flags(layout, static_cast<u8>(layout.surface_flags | SURFACE_INIT_COMPLETE));
        write_unlocked(layout.waiting_first_write, 0);
    }

    if (c.failed + c.rebuilding < 2) {
        if (c.failed == 1)
            return is_bad(result) || result == VOLUME_NEEDS_PS_REBUILD ? result : u8{VOLUME_DEGRADED};
        if (c.predictive_copies > 0)
            return needs_ps_rebuild(result);
        return needs_rebuild(result);
    }
    if (c.rebuilt_replacements > 0) {
        if (c.failed + c.rebuilding - c.predictive_copies - c.rebuilt_replacements >= 2)
            return VOLUME_FAILED;
        return needs_rebuild(result);
    }
    if (c.failed > 0)
        return c.rebuilding - c.predictive_copies + c.failed > 1 ? u8{VOLUME_FAILED} : needs_ps_rebuild(result);

    if (c.rebuilding - c.predictive_copies >= 2) {
        if (c.spare_replacements > 0)
            return VOLUME_FAILED;
        declare_group_ok(layout, group, changed);
        return result;
    }
    if (c.rebuilding == c.predictive_copies)
        return needs_ps_rebuild(result);
    return needs_rebuild(result);
}

// ---- Surface scan ----

struct surface_step {
    u8 unit;
    unit_config& layout;
    u64 block;
    u32 count;
    u64 row_start; // logical
};

bool parity_trusted(const unit_config& layout)
{
    return (surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0;
}

bool parity_events_wanted()
{
    return (global_ris->ctlr.misc_cfg_flags & MSCF_NO_PARITY_EVENTS) == 0;
}

void report_inconsistency(const surface_step& step, u64 start)
{
    surface_analysis_record& scan = surface_analysis_state;
    scan.found_inconsistency = 1;
    scan.clean_run = 0;
    surface_mark(step.layout, SURFACE_INCONSISTENCY_FOUND);
    if (scan.inconsistency_reports[step.unit] >= ALERTS_PER_UNIT)
        return;
    const u32 row = step.layout.blocks_per_row;
    if (parity_events_wanted())
        log_event(EVENT_INCONSISTENT_STRIPE, step.unit, static_cast<u32>(start >> 32), static_cast<u32>(start), row,
                  NO_DRIVE);
    sob_alert("Inconsistent parity, U%02u LBA=0x%llX count=0x%X\n", step.unit, static_cast<unsigned long long>(start),
              row);
    scan.inconsistency_reports[step.unit]++;
}

bool may_repair(const unit_config& layout)
{
    if ((read_unlocked(layout.cv_ctl) & CV_NEVER_REPAIR) != 0)
        return false;
    return (read_unlocked(layout.cv_ctl) & CV_NO_REPAIR_ONCE_INITIALIZED) == 0 || !parity_trusted(layout);
}

// An inconsistent group row: reported when the parity was relied on, then rewritten unless the host forbids it.
// Answers 0, or the status of a repair that failed.
u32 handle_inconsistency(const surface_step& step, u8 parity_drive, bool second_copy, u64 start, u32 count)
{
    surface_analysis_state.inconsistent_sector[step.unit] = step.block;
    const bool trusted = parity_trusted(step.layout);
    if (trusted)
        report_inconsistency(step, start);
    if (!may_repair(step.layout))
        return 0;
    const u32 status = generate_or_check_parity(step.unit, parity_drive, second_copy, step.block, count, step.layout,
                                                RANGE_GENERATE, REQ_SURFACE_SCAN);
    if (status != 0)
        return status;
    if (trusted) {
        const u32 row = step.layout.blocks_per_row;
        if (parity_events_wanted())
            log_event(EVENT_FIXED_PARITY, step.unit, static_cast<u32>(start >> 32), static_cast<u32>(start), row,
                      NO_DRIVE);
        sob_alert("Parity inconsistency repaired, U%02u LBA=0x%llX count=0x%X\n", step.unit,
                  static_cast<unsigned long long>(start), row);
        step.layout.inconsistencies_repaired++;
    }
    return 0;
}

// A stretch that ended on a failed read of an OK unit marks the unit and is told once.
u32 end_step(const surface_step& step, u32 status)
{
    unit_config& layout = step.layout;
    if ((status & (RANGE_SOURCE_READ_FAILED | RANGE_TARGET_READ_FAILED)) != 0 &&
        volume_state_unlocked(layout) == VOLUME_OK) {
        surface_mark(layout, SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS);
        if ((surface_analysis_state.flags_at_start & SURFACE_BAD_BLOCKS_REPORTED) == 0)
            log_event(EVENT_SURFACE_UNREADABLE, step.unit, static_cast<u32>(step.row_start >> 32),
                      static_cast<u32>(step.row_start), max<u32>(layout.num_parity_groups, 1) * layout.blocks_per_row,
                      NO_DRIVE);
    }
    return SURFACE_STRETCH_FAILED;
}

} // namespace

u8 unit_state_parity(unit_config& layout, bool& changed)
{
    changed = false;
    u8 result = VOLUME_OK;
    const u32 groups = max<u32>(layout.num_parity_groups, 1);
    for (u32 group = 0; group < groups; group++)
        result = judge_group(layout, static_cast<u8>(group), result, changed);
    return result;
}

void rebuild_init_parity(unit_config& layout)
{
    rp.source_drive = NO_REBUILD_DRIVE;
    for (u8 member : members(layout)) {
        const u8 replacement = read_unlocked(layout.replacement_map[member]);
        rp.member_slot = member;
        write_unlocked(rp.replacing_working_member, 0);
        rp.replacement_drive = replacement;
        if (rebuildable_replacement(member)) {
            // Copied back from the spare that stood in for it, or regenerated.
            write_unlocked(rp.drive_rebuilding, member);
            if (replacement != member && drive_state_unlocked(layout, replacement) == DRIVE_OK)
                rp.source_drive = replacement;
            return;
        }
        if (rebuildable_replacement(replacement) && drive_state_unlocked(layout, member) == DRIVE_FAILED) {
            write_unlocked(rp.replacing_working_member, 1);
            write_unlocked(rp.drive_rebuilding, replacement);
            write_unlocked(rp.replaced_member, member);
            return;
        }
    }
    // A spare that takes over from a member that still works, as one that predicts its failure: copied from it.
    for (u8 member : members(layout)) {
        const u8 replacement = read_unlocked(layout.replacement_map[member]);
        if (!rebuildable_replacement(replacement))
            continue;
        rp.member_slot = member;
        rp.replacement_drive = replacement;
        write_unlocked(rp.replacing_working_member, 1);
        write_unlocked(rp.drive_rebuilding, replacement);
        write_unlocked(rp.replaced_member, member);
        rp.source_drive = member;
        return;
    }
    write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
}

u32 rebuild_iteration_parity(unit_config& layout)
{
    const u64 start =
        rp.blocks_left_to_rebuild == REBUILD_POSITION_IS_LARGE ? rp.large_current_block : u64{rp.current_block};
    const u32 count = rp.iteration_block_count;
    const auto mode = static_cast<range_mode>(rp.compare_mode);
    const bool has_source = rp.source_drive != NO_REBUILD_DRIVE;
    if (has_source) {
        const u32 status = copy_or_compare_drives(rp.unit, rp.drive_rebuilding, rp.source_drive, start, count, layout,
                                                  mode, REQ_REBUILD);
        if (status != RANGE_SOURCE_READ_FAILED)
            return status;
    }
    const u32 status =
        generate_or_check_parity(rp.unit, rp.drive_rebuilding, false, start, count, layout, mode, REQ_REBUILD);
    // The copy's source failed and the parity cannot stand in: the stretch is as unreadable as a source's blocks, and
    // the rebuild goes through it block by block.
    if (status == RANGE_NOT_POSSIBLE && has_source && volume_state_unlocked(layout) == VOLUME_REBUILDING)
        return RANGE_SOURCE_READ_FAILED;
    return status;
}

u32 surface_iteration_parity(u8 unit, u64 block, u32 count)
{
    unit_config& layout = current_layout(unit);
    const u32 strip = layout.distribution_factor;
    if (strip == 0 || block < layout.drive_offset)
        return SURFACE_STRETCH_FAILED;
    const u64 row = (block - layout.drive_offset) >> std::countr_zero(strip);
    const u8 parity_index = get_parity_drive_index(layout, row);
    const surface_step step = {
        .unit = unit,
        .layout = layout,
        .block = block,
        .count = count,
        .row_start = map_physical_block_to_stripe_logical_block(block, layout),
    };
    const u32 data_drives = layout.primary_drive_count;
    const u32 groups = max<u32>(layout.num_parity_groups, 1);
    const u32 copies = layout.ft_mode == FT_RAID51 ? 2 : 1;
    surface_analysis_record& scan = surface_analysis_state;

    for (u32 copy = 0; copy < copies; copy++) {
        for (u32 group = 0; group < groups; group++) {
            const u32 index = parity_index + (data_drives + 1) * copy + layout.drives_per_group * group;
            const u8 parity_drive = read_unlocked(layout.replacement_map[layout.drive_list[index]]);
            const u64 start = step.row_start + u64{group} * layout.blocks_per_row;
            const bool second_copy = copy == 1;

            range_mode mode = RANGE_CHECK;
            u32 length = count;
            if (scan.clean_run < CONSISTENT_CHECKS_TO_TRUST && !parity_trusted(layout) && may_repair(layout)) {
                // Not yet relied on: the parity is written from the data, unless the host forbids any rewrite.
                const u32 status = generate_or_check_parity(unit, parity_drive, second_copy, block, count, layout,
                                                            RANGE_GENERATE, REQ_SURFACE_SCAN);
                if (status != 0)
                    return end_step(step, status);
                continue;
            }
            if (parity_trusted(layout)) {
                if (start >= layout.logical_blocks)
                    return 0;
                mode = RANGE_CHECK_FIND_MISMATCH;
                length = static_cast<u32>(min<u64>(count, layout.logical_blocks - start));
            }

            u32 status = generate_or_check_parity(unit, parity_drive, second_copy, block, length, layout, mode,
                                                  REQ_SURFACE_SCAN);
            if (status == RANGE_INCONSISTENT) {
                status = handle_inconsistency(step, parity_drive, second_copy, start, length);
                if (status != 0)
                    return end_step(step, status);
                continue;
            }
            scan.clean_run++;
            if (status != 0)
                return end_step(step, status);
        }
    }
    return 0;
}
