// Surface analysis: the background scan that first makes each new unit's redundancy agree with its data, and then
// keeps checking it. It takes one unit at a time and one stretch of drive blocks per step; the unit's RAID level reads
// the stretch on every member and checks, writes or repairs it. This file chooses the unit, walks the stretches and
// keeps the record of each pass.
//
// The working state lives in memory and starts afresh at every restart of the analysis. A unit's position and its pass
// statistics live in its layout record, so that a pass resumes where the last save of the configuration left it.
// Everything here runs in the background task, but the notices of the write path and of the write cache, which only
// set flags, and the forced completion. The unit's record is changed inside the section, as SET CONFIGURATION and the
// save change and copy it; the checks of a stretch, and the saves, run outside it.
#include "bkgnd/surface.h"

#include "log/log.h"
#include "monitor/monitor.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "parse/event.h"
#include "parse/media_errors.h"
#include "platform/string.h"
#include "raid/raid_api.h"
#include "resource/memory_pools.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"
#include "wire/event.h"
#include "wire/ris.h"

surface_analysis_record surface_analysis_state;
unlocked<bool> surface_analysis_needed;
bool surface_analysis_running;
u32 surface_analysis_countdown_timer;
unlocked<u32> surface_trigger_restart;

namespace {

constexpr u8 RESTARTED = 255;         // `current_unit` before the first selection; the next unit looked at is 0
constexpr u8 NOTHING_DUE = MAX_UNITS; // `current_unit` after a selection that found no unit
constexpr u8 FIRST_REPEATING_SWEEP = 2;
constexpr u8 DOWNWARD_SWEEP = 3; // alternates with sweep 2: initialised units are scanned from their end

constexpr u32 HALF_A_DAY = 12 * 60 * 60 * TICKS_PER_SECOND;
constexpr u32 INITIALISATION_SAVE_SPACING = 5 * 60 * TICKS_PER_SECOND;
constexpr u32 PASS_END_SAVE_SPACING = 60 * 60 * TICKS_PER_SECOND;
// A stretch of a pass that initialises a unit may lead to a save once in this part of the pass (2%).
constexpr u32 SAVE_POINTS_PER_PASS = 50;
// With a delay of this many tenths of a second or less, scanned units are scanned again at once.
constexpr u32 QUIET_DELAY_ABOVE = 100;
constexpr monitor_parameter READ_ERROR_COUNTERS[] = {MP_HARD_READ_ERRORS, MP_READS_RETRIED, MP_READS_CORRECTED};

surface_analysis_record& scan = surface_analysis_state;

bool initialised(const unit_config& layout)
{
    return (surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0;
}

// The coming or current pass writes the unit's redundancy from its data.
bool initialisation_due(const unit_config& layout)
{
    return (read_unlocked(layout.cv_ctl) & CV_NEVER_REPAIR) == 0 && !initialised(layout);
}

bool repair_requested(const unit_config& layout)
{
    constexpr u8 both = SURFACE_INCONSISTENCY_FOUND | SURFACE_REPAIR_REQUESTED;
    return (surface_flags_unlocked(layout) & both) == both &&
           (read_unlocked(layout.cv_ctl) & CV_NO_REPAIR_ONCE_INITIALIZED) == 0;
}

bool redundant_and_ok(const unit_config& layout)
{
    return volume_state_unlocked(layout) == VOLUME_OK && layout.ft_mode != FT_RAID0 && layout.ft_mode < FT_MODE_COUNT;
}

// The host's configuration marks units of these drive mixes as scanned no more than twice a day.
bool scanned_twice_a_day_at_most(const unit_config& layout)
{
    return layout.drive_type_mix >= 4 && layout.drive_type_mix <= 6;
}

// Over the drives that serve the unit: the read errors they reported, whether retries or ECC overcame them or not.
u32 read_error_sum(u8 unit)
{
    u32 sum = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!drive_in_unit(drive, unit))
            continue;
        for (monitor_parameter counter : READ_ERROR_COUNTERS)
            sum += static_cast<u32>(mp_get(drive, counter));
    }
    return sum;
}

// Nothing has gone wrong on the unit's drives since it was last selected.
bool quiet(u8 unit)
{
    return get_media_error_count() == 0 && global_ris->ctlr.surface_delay > QUIET_DELAY_ABOVE &&
           read_error_sum(unit) == scan.read_error_snapshot[unit];
}

// ---- Selection ----

bool due(u8 unit, u32 now)
{
    const unit_config& layout = current_layout(unit);
    if (read_unlocked(layout.waiting_first_write) != 0 ||
        (read_unlocked(layout.cv_ctl) & CV_NO_SURFACE_ANALYSIS) != 0 || !redundant_and_ok(layout))
        return false;
    if (initialisation_due(layout) || repair_requested(layout))
        return true;
    // The first sweep after a restart only initialises and repairs; the second scans every unit once.
    if (scan.scanned[unit] == 0)
        return scan.sweep != 0;
    if (scan.sweep < FIRST_REPEATING_SWEEP)
        return false;
    if (scanned_twice_a_day_at_most(layout) || quiet(unit))
        return now - scan.selected_time[unit] >= HALF_A_DAY;
    return true;
}

void look_at_next_unit()
{
    scan.current_unit++; // after a restart, 255 becomes 0 without counting a sweep
    if (scan.current_unit < MAX_UNITS)
        return;
    scan.current_unit = 0;
    scan.sweep = scan.sweep > FIRST_REPEATING_SWEEP ? FIRST_REPEATING_SWEEP : static_cast<u8>(scan.sweep + 1);
}

// The blocks of one stretch: a whole strip when the XRRAM allows it, else the largest part of a strip that it allows.
u32 stretch_blocks(u32 strip)
{
    const u32 limit = XRRAM_SZ / XRRAM_BYTES_PER_STRETCH_BLOCK;
    if (strip <= limit)
        return strip;
    u32 step = limit;
    while (strip % step != 0)
        step--;
    return step;
}

// Inside the section, like every change of the unit's record, so that neither SET CONFIGURATION nor a save meets a
// pass half started.
void start_pass(u8 unit, u32 now)
{
    unit_config& layout = current_layout(unit);
    scan.scanned[unit] = 1;
    scan.selected_time[unit] = now;
    scan.read_error_snapshot[unit] = read_error_sum(unit);

    const section_guard guard;
    scan.save_interval = layout.blocks_per_drive / SAVE_POINTS_PER_PASS;
    scan.save_countdown = scan.save_interval;
    vmk_Memset(scan.current_block, 0, sizeof(scan.current_block));
    if ((layout.cv_ctl & CV_REINITIALIZE) != 0) {
        set_surface_flags(layout, static_cast<u8>(layout.surface_flags & ~SURFACE_INIT_COMPLETE));
        write_unlocked(layout.cv_ctl, static_cast<u8>(layout.cv_ctl & ~CV_REINITIALIZE));
        layout.surface_block = layout.drive_offset;
    }
    // Only after a requested re-initialisation has taken effect: an initialising pass always walks up, so that one
    // that is interrupted resumes above everything that it has written already.
    scan.ascending = scan.sweep == DOWNWARD_SWEEP && initialised(layout) ? 0 : 1;
    scan.step = stretch_blocks(layout.distribution_factor);
    if (scan.ascending == 0) {
        const u64 last_stretch = layout.blocks_per_drive % scan.step;
        layout.surface_block =
            layout.drive_offset + layout.blocks_per_drive - (last_stretch != 0 ? last_stretch : scan.step);
    }

    scan.found_inconsistency = 0;
    surface_analysis_running = true;
    scan.pass_start_time = now;
    scan.clean_run = CONSISTENT_CHECKS_TO_TRUST;
    scan.first_pass = initialisation_due(layout) ? 1 : 0;
    if ((layout.surface_flags & SURFACE_INCONSISTENCY_FOUND) == 0)
        scan.inconsistency_reports[unit] = 0;
    set_surface_flags(layout, static_cast<u8>(layout.surface_flags & ~SURFACE_BAD_BLOCKS_THIS_PASS));
    scan.flags_at_start = layout.surface_flags;
}

// False when no unit is due; the next call then begins the next sweep.
bool select_next_unit()
{
    const u32 now = OS_time_get();
    for (u32 tries = 0; tries < MAX_UNITS; tries++) {
        look_at_next_unit();
        if (due(scan.current_unit, now)) {
            start_pass(scan.current_unit, now);
            return true;
        }
    }
    scan.current_unit = NOTHING_DUE;
    OS_sleep(1);
    scan.first_pass = 0;
    return false;
}

// ---- One stretch ----

// The unit's next pass starts from its first block. The caller is inside the section.
void stop_pass(unit_config& layout)
{
    if ((layout.cv_ctl & CV_REINITIALIZE) != 0) {
        remove_surface_flags(layout, SURFACE_INIT_COMPLETE);
        write_unlocked(layout.cv_ctl, static_cast<u8>(layout.cv_ctl & ~CV_REINITIALIZE));
    }
    layout.surface_block = layout.drive_offset;
    surface_analysis_running = false;
}

// A stretch that the level could not handle as a whole goes to it again block by block, so that every readable block
// is checked and every unreadable one is told by itself.
void check_stretch(u8 unit, const unit_config& layout, u64 start, u32 count)
{
    const auto iterate = raid_api[layout.ft_mode].surface_iteration;
    if (iterate(unit, start, count) != SURFACE_STRETCH_FAILED || volume_state_unlocked(layout) != VOLUME_OK)
        return;
    for (u32 k = 0; k < count; k++)
        iterate(unit, start + k, 1);
}

// False when the pass is done.
bool advance(unit_config& layout, u64 start, u32 count)
{
    const section_guard guard;
    if (scan.ascending != 0) {
        if (start + count >= layout.drive_offset + layout.blocks_per_drive)
            return false;
        layout.surface_block = start + count;
        return true;
    }
    if (start <= layout.drive_offset)
        return false;
    layout.surface_block = start - scan.step;
    return true;
}

// An initialisation saves its position now and then, so that it resumes near where it stopped.
void save_progress(const unit_config& layout, u32 count)
{
    if (scan.save_countdown >= count) {
        scan.save_countdown -= count;
        return;
    }
    scan.save_countdown = scan.save_interval;
    if (initialisation_due(layout) && saved_longer_ago_than(INITIALISATION_SAVE_SPACING))
        save_ris();
}

void end_pass(u8 unit, unit_config& layout)
{
    const u32 now = OS_time_get();
    section_guard guard;
    layout.surface_block = layout.drive_offset;
    layout.surface_pass_count++;
    layout.controller_resets = 0;
    layout.surface_pass_time = (now - scan.pass_start_time) / TICKS_PER_SECOND;
    scan.last_pass_time = now;

    if (scan.found_inconsistency == 0)
        remove_surface_flags(layout, SURFACE_INCONSISTENCY_FOUND);
    const bool bad_blocks_gone =
        (layout.surface_flags & (SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS)) ==
        SURFACE_BAD_BLOCKS_REPORTED;
    if (bad_blocks_gone)
        remove_surface_flags(layout, SURFACE_BAD_BLOCKS_REPORTED);
    const bool initialising = initialisation_due(layout);
    if (initialising)
        set_surface_flags(layout,
                          static_cast<u8>((layout.surface_flags | SURFACE_INIT_COMPLETE) & ~SURFACE_INIT_FORCED));
    guard.leave();

    if (bad_blocks_gone)
        log_event(EVENT_SURFACE_PASS_DONE, unit);
    if (initialising) {
        log_event(EVENT_PARITY_INITIALIZED, unit);
        save_ris();
    }
    if (saved_longer_ago_than(PASS_END_SAVE_SPACING))
        save_ris();
    surface_analysis_running = false;
}

// Whether the pass goes on with the stretch at `start`; the pass ends here otherwise.
bool stretch_due(unit_config& layout, u64& start, u32& count)
{
    const section_guard guard;
    const u64 first = layout.drive_offset;
    const u64 end = first + layout.blocks_per_drive;
    start = layout.surface_block >= first && layout.surface_block < end ? layout.surface_block : first;
    count = static_cast<u32>(min<u64>(scan.step, end - start));

    // A unit that left OK, and a re-initialisation asked for meanwhile, end the pass; the next starts from the first
    // block.
    if (!redundant_and_ok(layout) || raid_api[layout.ft_mode].surface_iteration == nullptr ||
        (layout.cv_ctl & CV_REINITIALIZE) != 0) {
        stop_pass(layout);
        return false;
    }
    return true;
}

void run_stretch()
{
    const u8 unit = scan.current_unit;
    unit_config& layout = current_layout(unit);
    u64 start = 0;
    u32 count = 0;
    if (!stretch_due(layout, start, count))
        return;
    check_stretch(unit, layout, start, count);
    // A unit that left OK during the stretch may not have had it checked or initialised: the pass ends before its
    // position moves past the stretch, so that no save lets the next pass resume above blocks that were never done.
    if (!redundant_and_ok(layout)) {
        const section_guard guard;
        stop_pass(layout);
        return;
    }
    const bool goes_on = advance(layout, start, count);
    save_progress(layout, count);
    if (!goes_on)
        end_pass(unit, layout);
}

void force_complete(u8 unit)
{
    unit_config& layout = current_layout(unit);
    if (!in_use(layout))
        return;
    section_guard guard;
    if (initialised(layout))
        return;
    add_surface_flags(layout, SURFACE_INIT_COMPLETE);
    guard.leave();
    log_event(EVENT_PARITY_FORCED_COMPLETE, unit);
    UART_Print("Surface analysis INIT_COMPLETE bit has been FORCED, U%02u\n", unit);
}

} // namespace

void surface_restart()
{
    surface_analysis_needed = false;
    surface_analysis_running = false;
    surface_trigger_restart = 0;
    vmk_Memset(&scan, 0, sizeof(scan));
    scan.current_unit = RESTARTED;
    scan.first_pass = 1;
    scan.last_pass_time = OS_time_get();
}

void surface_reinitialize(unit_config& layout)
{
    write_unlocked(layout.cv_ctl, static_cast<u8>(layout.cv_ctl | CV_REINITIALIZE));
    remove_surface_flags(layout, SURFACE_INIT_COMPLETE);
    layout.surface_block = layout.drive_offset;
}

void surface_mark(unit_config& layout, u8 marks)
{
    const section_guard guard;
    add_surface_flags(layout, marks);
}

void surface_analysis()
{
    if (surface_trigger_restart != 0)
        surface_restart();
    if (!surface_analysis_running && !select_next_unit())
        return;
    run_stretch();
}

void surface_notify_write_occurred()
{
    if (global_ris == nullptr)
        return;
    bool changed = false;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        unit_config& layout = current_layout(unit);
        if (layout.waiting_first_write != 0 && layout.volume_state != VOLUME_FAILED &&
            (layout.cv_ctl & CV_WRITE_PROTECTED) == 0) {
            write_unlocked(layout.waiting_first_write, 0);
            changed = true;
        }
    }
    if (changed)
        surface_trigger_restart = 1;
}

void notify_new_dirt_cleared(u8 unit, u64 block, u32 count)
{
    if (surface_analysis_running && unit == scan.current_unit && block + count > scan.stretch_block &&
        block < scan.stretch_block + scan.stretch_length)
        scan.dirt_cleared = 1;
}

void surface_scan_force_complete_for_logical(u32 unit)
{
    force_complete(static_cast<u8>(unit));
}

void surface_force_scan_complete()
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        force_complete(unit);
}
