// The rebuild: fills the replacement of a member (a spare, a returned or a new drive) with the member's data, one
// stretch per background pass, while the host goes on using the unit.
//
// One rebuild runs at a time in the whole controller. The scan of the units, the stretches and the end run only in
// the background task; the RAID level moves the data (`rebuild_init` and `rebuild_iteration` of its row). The position
// is kept in `rp`, whose copy in slot 0 of the configuration's progress area lets a restart resume, but only when the
// target's write cache cannot have lost what was rebuilt. The queries at the end are asked by other tasks and by the
// drive-request scheduler; they read `rp` without the section, and see a position that only grows.
#include "bkgnd/rebuild.h"

#include "bkgnd/surface.h"
#include "core/dispatch.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "encl/leds.h"
#include "log/lockup.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "parse/event.h"
#include "parse/remap.h"
#include "raid/geometry.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "wire/endian.h"
#include "wire/scsi.h"

#include <bit>

unlocked<bool> rebuild_running;
rebuild_progress rp;
unlocked<bool> rebuild_needed;
unlocked<unit_config*> rp_logical;
u32 rebuild_units_remaining;
unlocked<u32> background_stripe_lock_unit = {NO_BACKGROUND_UNIT};

namespace {

// Rebuild status codes: what a stretch came to, and why a rebuild ended.
enum rebuild_status : u32 {
    REBUILD_STRETCH_DONE = 0,
    REBUILD_SOURCE_UNREADABLE = 1,
    REBUILD_TARGET_UNREADABLE = 2, // in a compare
    REBUILD_TARGET_DIFFERS = 4,    // in a compare
    REBUILD_TARGET_WRITE_FAILED = 8,
    REBUILD_NOT_POSSIBLE = 16, // the unit or the target changed, or the source is gone
};

// The last stretch is done and the rebuild is ending well: the target holds every block it is to hold, while it is
// still marked as being rebuilt until its drive cache is set up again. It is read meanwhile: in the rows that the
// rebuild passed over it keeps its own contents, which the other members do not regenerate, and a write there that
// regenerated them instead would build a parity that the target does not match.
unlocked<bool> target_filled;

constexpr u32 MAX_STRETCH_BLOCKS = 512;
constexpr u32 COPIES_BEFORE_COMPARING_AGAIN = 99;
constexpr u32 PROGRESS_SAVE_INTERVAL = 60'000; // ticks of configuration-save silence
constexpr u32 PER_MILLE = 1000;
constexpr u32 MARKING_FAILED = 3; // a marking answer above this failed
constexpr u32 MARKING_BUFFER_SECTORS = 2;

// Drives whose rebuild in the unit under scan ended by an unreadable source; the level's rebuild_init passes them over
// for the rest of the scan of that unit.
u16 rebuild_aborted_map[RIS_DRIVE_SLOTS / 16];

void clear_aborted_map()
{
    for (u16& word : rebuild_aborted_map)
        word = 0;
}

bool aborted(u32 drive)
{
    return (rebuild_aborted_map[drive / 16] >> drive % 16 & 1) != 0;
}

// ---- The position: the 32-bit pair while the unit's area ends within 32 bits, else the 64-bit pair. The I/O path
// reads it without the section.

bool large_position()
{
    return read_unlocked(rp.blocks_left_to_rebuild) == REBUILD_POSITION_IS_LARGE;
}

u64 position()
{
    return large_position() ? read_unlocked(rp.large_current_block) : read_unlocked(rp.current_block);
}

u64 blocks_left()
{
    return large_position() ? read_unlocked(rp.big_blocks_left_to_rebuild) : read_unlocked(rp.blocks_left_to_rebuild);
}

void set_position(u64 block)
{
    if (large_position())
        write_unlocked(rp.large_current_block, block);
    else
        write_unlocked(rp.current_block, static_cast<u32>(block));
}

void set_blocks_left(u64 count)
{
    if (large_position())
        write_unlocked(rp.big_blocks_left_to_rebuild, count);
    else
        write_unlocked(rp.blocks_left_to_rebuild, static_cast<u32>(count));
}

bool needs_large_position(const unit_config& layout)
{
    return layout.drive_offset + layout.blocks_per_drive > UINT32_MAX;
}

void start_position(const unit_config& layout)
{
    if (needs_large_position(layout)) {
        write_unlocked(rp.current_block, REBUILD_POSITION_IS_LARGE);
        write_unlocked(rp.blocks_left_to_rebuild, REBUILD_POSITION_IS_LARGE);
        write_unlocked(rp.large_current_block, layout.drive_offset);
        write_unlocked(rp.big_blocks_left_to_rebuild, layout.blocks_per_drive);
    } else {
        write_unlocked(rp.current_block, static_cast<u32>(layout.drive_offset));
        write_unlocked(rp.blocks_left_to_rebuild, static_cast<u32>(layout.blocks_per_drive));
    }
}

// Ends the position in both forms.
void clear_position()
{
    write_unlocked(rp.blocks_left_to_rebuild, 0);
    write_unlocked(rp.big_blocks_left_to_rebuild, 0);
}

// ---- Layouts and drives

// While an expansion is recorded and still to be done, the unit's data lies in its pre-expansion layout.
unit_config& layout_to_rebuild(u8 unit)
{
    if (IoPathVars.expand_needed && expand_pending(unit))
        return pre_expansion_layout(unit);
    return current_layout(unit);
}

u32 stretch_limit()
{
    return XRRAM_SZ / XRRAM_BYTES_PER_STRETCH_BLOCK;
}

const raid_operations* level_of(const unit_config& layout)
{
    return layout.ft_mode < FT_MODE_COUNT ? &raid_api[layout.ft_mode] : nullptr;
}

u32 run_iteration(unit_config& layout)
{
    const raid_operations* level = level_of(layout);
    if (level == nullptr || level->rebuild_iteration == nullptr)
        return REBUILD_NOT_POSSIBLE;
    return level->rebuild_iteration(layout);
}

// With the rebuild running the drive-cache policy may let the target cache its writes, and afterwards not.
void apply_drive_cache_policy(u8 drive)
{
    physical_request& request = alloc_physical_request();
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(1, &desc, 1);
    configure_drive_cache(drive, &request, buffer);
    XRRAM_Free(desc);
    free_physical_request(request);
}

void clear_saved_progress()
{
    section_guard guard;
    global_ris->array_config.rebuilds[0] = {};
}

// ---- The tests that keep a rebuild going

bool still_valid(const unit_config& layout)
{
    const u8 target = rp.drive_rebuilding;
    const u8 source = rp.source_drive;
    return volume_state_unlocked(layout) == VOLUME_REBUILDING &&
           (source == NO_REBUILD_DRIVE || drive_state_unlocked(layout, source) == DRIVE_OK) &&
           drive_state_unlocked(layout, target) == DRIVE_REBUILDING && target < MAX_DRIVES &&
           drive_params[target].hot_plugs == rp.hot_plug_count &&
           (rp.replacing_working_member == 0 || spare_to_replaced_drive(layout, target) == rp.replaced_member);
}

// Why a rebuild that is no longer valid ends: a target pulled out of a degraded unit counts as a failed write.
u32 invalid_status(const unit_config& layout)
{
    const u8 target = rp.drive_rebuilding;
    const bool gone = target >= MAX_DRIVES || !drive_params[target].drive_present;
    return gone && volume_state_unlocked(layout) == VOLUME_DEGRADED ? REBUILD_TARGET_WRITE_FAILED
                                                                    : REBUILD_NOT_POSSIBLE;
}

// ---- The end

void end_with_success(unit_config& layout, section_guard& guard)
{
    const u8 target = rp.drive_rebuilding;
    if ((layout.unit_flags & UNIT_REBUILD_SKIPPED_ZONES) != 0)
        surface_reinitialize(layout);
    set_drive_state(layout, target, DRIVE_OK);
    update_logical_unit_state(rp.unit);
    guard.leave();
    mp_add(target, MP_REBUILDS, 1);

    // A copy away from a member that predicts its failure is done: the member goes, if nothing else needs it.
    const u8 replaced = rp.replaced_member;
    if (rp.replacing_working_member != 0 && replaced < MAX_DRIVES &&
        layout.unit_drive_state[replaced] != DRIVE_FAILED && can_mark_drive_failed(replaced)) {
        save_performance_data_locked(replaced);
        fail_drive(replaced, nullptr, DRIVE_FAIL_PREDICTIVE);
    }
}

void end_with_read_error(unit_config& layout, section_guard& guard)
{
    const u8 target = rp.drive_rebuilding;
    add_unit_flags(layout, UNIT_REBUILD_READ_ERROR);
    change_volume_state(rp.unit, VOLUME_NEEDS_REBUILD);
    set_volume_state(layout, VOLUME_NEEDS_REBUILD);
    update_logical_unit_state(rp.unit);
    guard.leave();
    log_event(EVENT_REBUILD_READ_ERROR, rp.unit, target, rp.read_error_drive);
    // Tried again only by a later scan: this one would meet the same unreadable blocks.
    if (rp.source_drive == NO_REBUILD_DRIVE || layout.unit_drive_state[rp.source_drive] == DRIVE_OK)
        rebuild_aborted_map[target / 16] |= static_cast<u16>(1U << target % 16);
}

void end_with_write_error(unit_config& layout, section_guard& guard)
{
    const u8 target = rp.drive_rebuilding;
    add_unit_flags(layout, UNIT_REBUILD_WRITE_ERROR);
    guard.leave();
    mp_add(target, MP_REBUILD_WRITE_ERRORS, 1);
    log_event(EVENT_REBUILD_WRITE_ERROR, rp.unit, target, target);
    if (drive_params[target].drive_present) {
        physical_request& request = alloc_physical_request();
        fail_drive(target, &request, DRIVE_FAIL_REBUILD_WRITE);
        free_physical_request(request);
    }
}

void end_rebuild(u32 status)
{
    unit_config& layout = *rp_logical;
    const u8 target = rp.drive_rebuilding;
    UART_Print("Ending rebuild U%02u D%03u status=0x%X\n", rp.unit, target, status);
    clear_position();
    update_drive_leds(target);
    apply_drive_cache_policy(target);

    section_guard guard;
    rebuild_running = false;
    target_filled = false;
    global_ris->array_config.rebuilds[0] = {};
    layout.spare_status &= static_cast<u8>(~(SPARE_REBUILDING | SPARE_PREDICTIVE_REBUILDING));
    switch (status) {
    case REBUILD_STRETCH_DONE:
        end_with_success(layout, guard);
        break;
    case REBUILD_SOURCE_UNREADABLE:
        end_with_read_error(layout, guard);
        break;
    case REBUILD_TARGET_WRITE_FAILED:
        end_with_write_error(layout, guard);
        break;
    case REBUILD_NOT_POSSIBLE:
        update_logical_unit_state(rp.unit);
        guard.leave();
        break;
    default:
        LOCKUP(LU_REQ_INVALID_REBUILD_STATE, status);
    }

    // The unit stays, so that the next scan starts with it and rebuilds its other members in turn.
    write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
    save_ris();
    update_drive_leds(ALL_DRIVE_LEDS);
}

// ---- The start

// Requests mapped before the unit was named took no stripe lock, and a stretch must not overlap one: the first stretch
// waits until the members and the target have none left. Whatever is mapped from then on meets the rebuild's locks.
void wait_for_unlocked_requests(const unit_config& layout, u8 target)
{
    // The queues change inside the section; the adapter's count changes atomically.
    const auto busy = [](u8 drive) { return pdd[drive].queued + read_unlocked(pdd[drive].outstanding); };
    for (;;) {
        u32 in_flight = 0;
        {
            const section_guard guard;
            in_flight = busy(target);
            for (u8 drive : members(layout))
                in_flight += busy(drive);
        }
        if (in_flight == 0)
            return;
        OS_sleep(1);
    }
}

void start_rebuild()
{
    unit_config& layout = *rp_logical;
    const u8 unit = rp.unit;
    const u8 target = rp.drive_rebuilding;
    {
        section_guard guard;
        background_stripe_lock_unit = unit;
        if (rp.replacing_working_member != 0) {
            layout.spare_status |= SPARE_REBUILDING;
            if (layout.unit_drive_state[rp.replaced_member] != DRIVE_FAILED)
                layout.spare_status |= SPARE_PREDICTIVE_REBUILDING;
        }
        start_position(layout);
    }
    rp.iteration_block_count = rebuild_stretch_blocks(layout.distribution_factor, layout.ft_mode, stretch_limit());
    rp.compare_mode = 1;
    rp.matched_iterations = 0;
    rp.hot_plug_count = drive_params[target].hot_plugs;
    rp.start_time = OS_time_get();

    {
        section_guard guard;
        remove_unit_flags(layout, UNIT_REBUILD_READ_ERROR | UNIT_REBUILD_WRITE_ERROR | UNIT_REBUILD_SKIPPED_ZONES);
        change_volume_state(unit, VOLUME_REBUILDING);
        set_volume_state(layout, u8{VOLUME_REBUILDING});
    }
    UART_Print("Starting rebuild U%02u D%03u ibc=%u\n", unit, target, rp.iteration_block_count);
    save_ris();

    rebuild_running = true;
    update_drive_leds(target);
    apply_drive_cache_policy(target);
    wait_for_unlocked_requests(layout, target);
}

// ---- The scan

// Looks at the units from `rp.unit` on, and starts the first rebuild that one of them needs. False when none does.
bool scan_units()
{
    if (rebuild_needed) {
        rebuild_needed = false;
        rebuild_units_remaining = MAX_UNITS;
    } else if (rebuild_units_remaining == 0) {
        background_stripe_lock_unit = NO_BACKGROUND_UNIT;
        clear_aborted_map();
        return false;
    }

    while (rebuild_units_remaining != 0) {
        if (rp.unit >= MAX_UNITS) // the I/O path reads it outside the section
            write_unlocked(rp.unit, static_cast<u8>(rp.unit % MAX_UNITS));
        rp_logical = &layout_to_rebuild(rp.unit);
        unit_config& layout = *rp_logical;
        const raid_operations* level = level_of(layout);
        if (volume_state_unlocked(layout) == VOLUME_UNUSED || level == nullptr || level->rebuild_init == nullptr)
            write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
        else
            level->rebuild_init(layout);

        const bool wants_rebuild =
            volume_state_unlocked(layout) == VOLUME_NEEDS_REBUILD || volume_state_unlocked(layout) == VOLUME_REBUILDING;
        if (global_ris != nullptr && wants_rebuild && rp.drive_rebuilding != NO_REBUILD_DRIVE) {
            start_rebuild();
            return true;
        }
        clear_aborted_map();
        write_unlocked(rp.unit, static_cast<u8>((rp.unit + 1) % MAX_UNITS));
        write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
        rebuild_units_remaining--;
    }
    background_stripe_lock_unit = NO_BACKGROUND_UNIT;
    clear_aborted_map();
    return false;
}

// ---- One stretch

u32 host_blocks_of_stretch(const unit_config& layout, u32 stretch)
{
    if (stretch > layout.distribution_factor)
        return stretch * layout.primary_drive_count * max<u32>(layout.num_parity_groups, 1);
    return layout.blocks_per_row;
}

bool zone_skipping_allowed(const unit_config& layout)
{
    return (global_ris->ctlr.drive_cfg_flags & DCF_REBUILD_SKIPS_NO_ZONES) == 0 &&
           no_write_yet_zones_unlocked(layout) != 0 && (read_unlocked(layout.cv_ctl) & CV_NO_ZONE_SKIPPING) == 0;
}

// A host write clears its zones inside the section before it is mapped.
u16 untouched_zones(const unit_config& layout)
{
    if ((global_ris->ctlr.drive_cfg_flags & DCF_SKIP_UNWRITTEN_ZONES) != 0)
        return no_write_yet_zones_unlocked(layout);
    return no_access_yet_zones_unlocked(layout);
}

// The stretch lies in zones that the host never touched, so it holds no data. Moves the position so that the advance
// lands on the first stretch that the host may have touched. False when the stretch must be rebuilt.
bool skip_untouched_zones(unit_config& layout)
{
    const u32 ibc = rp.iteration_block_count;
    const u64 here = position();
    const u64 first = map_physical_block_to_stripe_logical_block(here, layout);
    const u16 zones = map_lba_range_to_nwy_zones(layout, first, host_blocks_of_stretch(layout, ibc));
    if (zones == 0)
        return false;

    // The target keeps whatever it held in the skipped rows, so their parity no longer matches their data: from now
    // until the surface scan has made it again, a write must build its parity from the data, not from the old parity.
    // The zones are judged in the same entry of the section in which the unit is so marked: the rows of a write that
    // clears a zone first are rebuilt, and a write that comes after is mapped with the mark set.
    u16 untouched = 0;
    {
        const section_guard guard;
        untouched = untouched_zones(layout);
        if ((untouched & zones) != zones)
            return false;
        add_unit_flags(layout, UNIT_REBUILD_SKIPPED_ZONES);
        surface_reinitialize(layout);
    }
    const u32 next_zone = static_cast<u32>(std::bit_width(static_cast<u32>(untouched & zones)));
    const u64 next =
        map_stripe_logical_block_to_physical_block(map_nwy_zone_to_starting_lba(layout, next_zone), layout);
    const u64 offset = layout.drive_offset;
    const u64 end = next < offset ? offset : offset + (next - offset) / ibc * ibc;
    if (end <= here)
        return true;
    const u64 left = blocks_left();
    if (end - here > left) {
        set_position(here + left - ibc);
        set_blocks_left(ibc);
    } else {
        set_position(end - ibc);
        set_blocks_left(left + here + ibc - end);
    }
    return true;
}

// A source block could not be read: the stretch is done again block by block, and each block that no member can give
// is made unreadable on the target, so that it is never read back as data. Answers 0 when every block was handled.
u32 rebuild_block_by_block(unit_config& layout)
{
    const u64 start = position();
    const u32 count = rp.iteration_block_count;
    rp.compare_mode = 0;
    rp.iteration_block_count = 1;

    bool marked = false;
    u32 handled = 0;
    for (; handled < count; handled++) {
        set_position(start + handled);
        const u32 status = run_iteration(layout);
        if (status == REBUILD_STRETCH_DONE)
            continue;
        if (status != REBUILD_SOURCE_UNREADABLE)
            break;

        logical_request& logical = alloc_logical_request();
        physical_request& request = alloc_physical_request();
        xrram_desc* desc = nullptr;
        u8* buffer = XRRAM_Alloc(MARKING_BUFFER_SECTORS, &desc, 1);
        surface_mark(layout, SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS);
        const u8 result = mark_bad_permanently(rp.drive_rebuilding, start + handled, 0, 0, logical, request, buffer);
        XRRAM_Free(desc);
        free_physical_request(request);
        free_logical_request(logical);
        if (result > MARKING_FAILED)
            break;
        marked = true;
    }

    if (marked) {
        const u64 first = map_physical_block_to_stripe_logical_block(start, layout);
        log_event(EVENT_REBUILD_UNREADABLE, rp.unit, static_cast<u32>(first >> 32), static_cast<u32>(first),
                  host_blocks_of_stretch(layout, count), NO_DRIVE);
    }
    set_position(start);
    rp.iteration_block_count = count;
    return handled == count ? REBUILD_STRETCH_DONE : REBUILD_SOURCE_UNREADABLE;
}

// Compares first where the target may already hold the data (a drive back after a short absence), and writes where it
// does not.
u32 rebuild_stretch(unit_config& layout)
{
    if ((read_unlocked(layout.cv_ctl) & CV_NO_REBUILD_COMPARE) == 0 &&
        rp.copy_iterations > COPIES_BEFORE_COMPARING_AGAIN)
        rp.compare_mode = 1;
    for (;;) {
        u32 status = run_iteration(layout);
        if (status == REBUILD_SOURCE_UNREADABLE)
            status = rebuild_block_by_block(layout);
        if (rp.compare_mode == 0) {
            rp.copy_iterations++;
            return status;
        }
        if ((status & (REBUILD_TARGET_UNREADABLE | REBUILD_TARGET_DIFFERS)) == 0) {
            if (status == REBUILD_STRETCH_DONE)
                rp.matched_iterations++;
            return status;
        }
        rp.copy_iterations = 0;
        rp.compare_mode = 0;
    }
}

bool progress_save_due()
{
    return saved_longer_ago_than(PROGRESS_SAVE_INTERVAL);
}

// The progress is kept only where a reset cannot take it back: the target must not hold rebuilt data in a cache that
// a power cut empties.
void save_progress(const unit_config& layout)
{
    const u8 target = rp.drive_rebuilding;
    const bool keep = !drive_params[target].write_cache_is_enabled || drive_write_caches_allowed();
    const u64 left = blocks_left();
    const u32 done = PER_MILLE - static_cast<u32>(left * PER_MILLE / layout.blocks_per_drive);
    UART_Print("Rebuild progress U%02u D%03u: 0x%llX blocks remaining, %u.%1u%% complete (will %s if reset)\n", rp.unit,
               target, static_cast<unsigned long long>(left), done / 10, done % 10, keep ? "continue" : "START OVER");
    synchronize_drive_cache(target, nullptr, 0, 0);
    {
        section_guard guard;
        global_ris->array_config.rebuilds[0] = keep ? rp : rebuild_progress{};
    }
    save_ris();
}

void rebuild_one_stretch()
{
    rp_logical = &layout_to_rebuild(rp.unit);
    unit_config& layout = *rp_logical;
    if (!still_valid(layout))
        return end_rebuild(invalid_status(layout));

    if (blocks_left() < rp.iteration_block_count)
        rp.iteration_block_count = static_cast<u32>(blocks_left());
    u32 status = REBUILD_STRETCH_DONE;
    if (!zone_skipping_allowed(layout) || !skip_untouched_zones(layout))
        status = rebuild_stretch(layout);

    if (!still_valid(layout)) {
        clear_position();
        return end_rebuild(invalid_status(layout));
    }
    if (status != REBUILD_STRETCH_DONE) {
        clear_position();
        return end_rebuild(status == REBUILD_NOT_POSSIBLE ? invalid_status(layout) : status);
    }

    set_position(position() + rp.iteration_block_count);
    set_blocks_left(blocks_left() - rp.iteration_block_count);
    if (blocks_left() == 0) {
        {
            section_guard guard;
            target_filled = true;
        }
        return end_rebuild(REBUILD_STRETCH_DONE);
    }
    if (progress_save_due())
        save_progress(layout);
}

// ---- Restart

bool drive_or_none(u8 drive)
{
    return drive < MAX_DRIVES || drive == NO_REBUILD_DRIVE;
}

// The saved record comes from the drives: it is taken up only when it describes a rebuild that this configuration
// could have been running.
bool saved_record_fits(const rebuild_progress& saved)
{
    if (!unit_in_use(saved.unit) || saved.drive_rebuilding >= MAX_DRIVES || !drive_or_none(saved.source_drive))
        return false;
    if (saved.replacing_working_member != 0 && saved.replaced_member >= MAX_DRIVES)
        return false;

    const unit_config& layout = current_layout(saved.unit);
    // The drives must still play their parts in the unit: the target being filled, the source a working member.
    if (drive_state_unlocked(layout, saved.drive_rebuilding) != DRIVE_REBUILDING ||
        (saved.source_drive != NO_REBUILD_DRIVE && drive_state_unlocked(layout, saved.source_drive) != DRIVE_OK))
        return false;
    const u32 stretch = saved.iteration_block_count;
    if (stretch == 0 || stretch > rebuild_stretch_blocks(layout.distribution_factor, layout.ft_mode, stretch_limit()))
        return false;

    const bool large = saved.blocks_left_to_rebuild == REBUILD_POSITION_IS_LARGE;
    if (large != needs_large_position(layout))
        return false;
    const u64 here = large ? saved.large_current_block : saved.current_block;
    const u64 left = large ? saved.big_blocks_left_to_rebuild : saved.blocks_left_to_rebuild;
    // The position and the blocks left always add up to the end of the unit's area.
    return here >= layout.drive_offset && left <= layout.blocks_per_drive &&
           here - layout.drive_offset == layout.blocks_per_drive - left;
}

bool saved_blocks_left(const rebuild_progress& saved)
{
    return saved.blocks_left_to_rebuild == REBUILD_POSITION_IS_LARGE ? saved.big_blocks_left_to_rebuild != 0
                                                                     : saved.blocks_left_to_rebuild != 0;
}

bool rebuild_to_rearm(const unit_config& layout, u8 state)
{
    return state == VOLUME_REBUILDING || (state == VOLUME_OK && count_drives_in_state(layout, DRIVE_REBUILDING) != 0);
}

// An interrupted rebuild is asked for again; a unit that came up OK with a member still to fill is told so. The I/O
// path may be running: a unit that looks so is judged again and changed inside the section.
void rearm_interrupted_rebuilds()
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        unit_config& layout = current_layout(unit);
        if (!rebuild_to_rearm(layout, volume_state_unlocked(layout)))
            continue;
        section_guard guard;
        if (layout.volume_state == VOLUME_REBUILDING) {
            set_volume_state(layout, VOLUME_NEEDS_REBUILD);
            rebuild_needed = true;
        } else if (rebuild_to_rearm(layout, layout.volume_state)) {
            rebuild_needed = true;
            change_volume_state(unit, VOLUME_NEEDS_REBUILD);
        }
    }
}

} // namespace

u32 rebuild_stretch_blocks(u32 strip, u8 ft_mode, u32 limit)
{
    limit = max<u32>(limit, 1);
    u32 stretch = max<u32>(strip, 1);
    if (strip <= MAX_STRETCH_BLOCKS - 1 && ft_mode != FT_RAID6 && 2 * stretch <= MAX_STRETCH_BLOCKS) {
        const u32 multiples = min<u32>(MAX_STRETCH_BLOCKS, limit) / stretch;
        if (multiples != 0)
            stretch *= multiples;
    }
    if (stretch > limit) {
        stretch = limit;
        while (strip % stretch != 0)
            stretch--;
    }
    return stretch;
}

void rebuild()
{
    if (!rebuild_running && !scan_units())
        return;
    rebuild_one_stretch();
}

void rebuild_restart()
{
    rebuild_units_remaining = 0;
    if (global_ris == nullptr)
        return;
    rearm_interrupted_rebuilds();

    const rebuild_progress saved = global_ris->array_config.rebuilds[0];
    if (!saved_blocks_left(saved)) {
        rp = {};
        return;
    }
    if (!saved_record_fits(saved)) {
        UART_Print("Saved rebuild progress does not fit U%02u; the rebuild starts over.\n", saved.unit);
        clear_saved_progress();
        rp = {};
        return;
    }
    if (expand_pending(saved.unit) || volume_state_unlocked(current_layout(saved.unit)) != VOLUME_NEEDS_REBUILD) {
        rp = {};
        return;
    }

    {
        section_guard guard;
        rp = saved;
    }
    rp_logical = &current_layout(rp.unit);
    rp.hot_plug_count = drive_params[rp.drive_rebuilding].hot_plugs;
    rp.start_time = OS_time_get();
    rebuild_running = true;
    update_drive_leds(rp.drive_rebuilding);
    background_stripe_lock_unit = rp.unit;
    {
        section_guard guard;
        set_volume_state(*rp_logical, VOLUME_REBUILDING);
    }
    UART_Print("Resuming rebuild of U%02u D%03u, 0x%llX blocks remaining.\n", rp.unit, rp.drive_rebuilding,
               static_cast<unsigned long long>(blocks_left()));
}

command_result bmic_start_rebuild(logical_request& /*request*/)
{
    rebuild_needed = true;
    return COMMAND_COMPLETE;
}

bool drive_being_rebuilt(u32 drive)
{
    return rebuild_running && blocks_left() != 0 && drive == read_unlocked(rp.drive_rebuilding);
}

bool rebuild_copies_working_member()
{
    const u8 replaced = read_unlocked(rp.replaced_member);
    return rebuild_running && read_unlocked(rp.replacing_working_member) != 0 && rp_logical != nullptr &&
           replaced < MAX_DRIVES && drive_state_unlocked(*rp_logical, replaced) != DRIVE_FAILED;
}

bool reading_from_rebuilt_blocks(const physical_request& request, u32 drive)
{
    if (drive != read_unlocked(rp.drive_rebuilding) || request.logical == nullptr ||
        request.logical->unit != read_unlocked(rp.unit))
        return true;
    if (read_unlocked(rp.replacing_working_member) != 0 && request.drive != read_unlocked(rp.replaced_member))
        return true;
    if (blocks_left() == 0)
        return !target_filled;

    const u64 here = position();
    if (request.cdb[0] == SCSI_READ_10) {
        const auto& cdb = view_as<rw10_cdb>(request.cdb);
        return here < u64{cdb.block} + cdb.count;
    }
    if (request.cdb[0] == SCSI_READ_16) {
        const auto& cdb = view_as<rw16_cdb>(request.cdb);
        return here < u64{cdb.block} + cdb.count;
    }
    return false;
}

bool rebuildable_replacement(u32 drive)
{
    return rp_logical != nullptr && drive < RIS_DRIVE_SLOTS &&
           drive_state_unlocked(*rp_logical, drive) == DRIVE_REBUILDING && !aborted(drive);
}

void rebuild_set_read_error(u8 drive)
{
    rp.read_error_drive = drive;
}
