// Derives a unit's states from its drives. The RAID level says what the member states amount to; this file decides when
// a spare is let go, and when a unit must stay FAILED although the level would take it back.
#include "ris/unit_state.h"

#include "bkgnd/erase.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "os/atomic.h"
#include "os/section.h"
#include "parse/event.h"
#include "parse/sense.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "ris/drive_state.h"
#include "ris/offload.h"
#include "ris/print.h"
#include "ris/queries.h"
#include "ris/spares.h"

// Works out what a unit's drives amount to and stores the result in its layout.
// update_logical_unit_state is the way in: it refreshes the global drive states, then has
// update_layout go over replacements, member states and the volume state in that order, first for
// the layout before an expansion, if one is pending, and then for the current one. The RAID level
// proposes a volume state, which running work and the latches in sldd may override. Releasing a
// spare only asks for new activations; the mapping is done later by service_activate_spare.
unit_requests sldd[MAX_UNITS];
bool latch_failed_drives;
bool disable_vol_state_change_log;

namespace {

// ---- Replacements

void release_replacement(u8 unit, unit_config& layout, u8 member)
{
    // Read before the map is reset below, since the map is what names the spare.
    u8 spare = layout.replacement_map[member];
    // Once the member stands for itself again, new writes may pass the spare by, so its copy must
    // not go on counting as DRIVE_OK. A failed spare stays failed.
    if (layout.unit_drive_state[spare] != DRIVE_FAILED)
        set_drive_state(layout, spare, DRIVE_REBUILDING);
    write_unlocked(layout.replacement_map[member], member);
    // The table is kept by spare, as activation fills it: the spare no longer stands in for anyone.
    global_ris->array_config.replaced_member[spare] = spare;
    RPI_remove_drive(spare, unit);

    // Any unit may have been waiting for this spare.
    for (u8 each = 0; each < MAX_UNITS; each++)
        activate_spare_needed(each);
}

bool failed_member_lacks_spare(const unit_config& layout)
{
    // Relies on the spare status from the last update_spare_status. While a spare is free, no
    // other member has to give one up.
    if ((layout.spare_status & SPARE_AVAILABLE) != 0)
        return false;
    for (u8 member : members(layout)) {
        if (layout.unit_drive_state[member] == DRIVE_FAILED && layout.replacement_map[member] == member)
            return true;
    }
    return false;
}

bool is_being_retired(u8 drive)
{
    return (global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION) != 0 &&
           (drive_params[drive].predictive_failure_logged || drive_params[drive].predictive_failure_detected);
}

bool layout_needs(const unit_config& layout, u8 drive)
{
    if (!serves(layout, drive))
        return false;
    u8 spare = layout.replacement_map[drive];
    // A member without a replacement is needed while it is DRIVE_OK. One with a replacement is
    // needed until the spare is filled: with the spare at DRIVE_REBUILDING the answer is true, at
    // DRIVE_OK false.
    return spare == drive ? layout.unit_drive_state[drive] == DRIVE_OK : layout.unit_drive_state[spare] != DRIVE_OK;
}

bool any_unit_needs(u8 drive)
{
    for (u8 unit : units_in_use()) {
        // Both layouts of each unit are asked, because failing a drive affects every unit on it,
        // not just the one under review.
        if (layout_needs(current_layout(unit), drive) || layout_needs(*get_logical_data(unit), drive))
            return true;
    }
    return false;
}

bool replacement_has_ended(const unit_config& layout, u8 member, bool spare_wanted)
{
    u8 spare_state = layout.unit_drive_state[layout.replacement_map[member]];
    // Either the volume is lost or the spare is, so the replacement ends whatever state the member
    // is in.
    if (layout.volume_state == VOLUME_FAILED || spare_state == DRIVE_FAILED)
        return true;

    switch (layout.unit_drive_state[member]) {
    case DRIVE_OK: // the data has been copied back, or a failed member needs the spare more
        // Without a more urgent need, both copies must be good before the spare goes. A member
        // being retired keeps its spare, which is about to take over from it.
        return spare_wanted || (spare_state == DRIVE_OK && !is_being_retired(member));
    case DRIVE_REBUILDING: // a new member came before the spare was filled
        // If the spare is already DRIVE_OK the replacement goes on, since the spare holds the data
        // while the new member is being filled.
        return spare_state != DRIVE_OK && !is_being_retired(member);
    default:
        return false;
    }
}

void review_replacements(u8 unit, unit_config& layout)
{
    bool spare_wanted = failed_member_lacks_spare(layout);
    for (u8 member : members(layout)) {
        if (layout.replacement_map[member] == member)
            continue;
        u8 state = layout.unit_drive_state[member];
        if (replacement_has_ended(layout, member, spare_wanted)) {
            release_replacement(unit, layout, member);
            // One released spare answers the need, so further healthy members keep theirs in this
            // pass.
            spare_wanted = false;
        } else if ((state == DRIVE_OK || state == DRIVE_REBUILDING) && is_being_retired(member) &&
                   !any_unit_needs(member)) {
            // Reached when the spares have taken over the retiring member's data in every layout
            // that it serves. Failing it earlier would cost a unit its redundancy.
            fail_drive(member, nullptr, DRIVE_FAIL_PREDICTIVE);
        }
    }
}

// ---- Member states

void settle_unless_ok(unit_config& layout, u8 drive)
{
    const u8 state = layout.unit_drive_state[drive];
    // A drive that is not DRIVE_OK holds no accepted data, so its mark in media_exchange_map has
    // no further use.
    if (state != DRIVE_OK)
        assign_unlocked(layout.media_exchange_map, drive, false);
    if (state == DRIVE_WRONG_REPLACE)
        set_drive_state(layout, drive, DRIVE_REBUILDING);
}

void review_member_states(unit_config& layout)
{
    for (u8 member : members(layout)) {
        // Absence is recorded first, so that the steps below and the RAID level see the member as
        // failed.
        if (!drive_params[member].drive_present)
            set_drive_state(layout, member, DRIVE_FAILED);
        settle_unless_ok(layout, member);
        const u8 state = layout.unit_drive_state[member];
        if (state == DRIVE_FAILED || (state == DRIVE_OK && drive_params[member].predictive_failure_logged))
            settle_unless_ok(layout, layout.replacement_map[member]);
    }
}

// ---- The volume state

bool rebuild_has_live_target()
{
    return rebuild_running && rp_logical->unit_drive_state[rp.drive_rebuilding] != DRIVE_FAILED;
}

// Sets `media_exchanged` when the level has declared members OK that hold none of the unit's data.
u8 state_by_level(u8 unit, unit_config& layout, bool& media_exchanged)
{
    u8 stored = layout.volume_state;
    // An ft_mode beyond the table has no level to ask, so the stored state is kept and the table
    // is not read out of range.
    u8 state = layout.ft_mode < FT_MODE_COUNT ? raid_api[layout.ft_mode].unit_state(layout, media_exchanged) : stored;

    // VOLUME_NEEDS_PS_REBUILD is the level's answer only and is not passed on: a unit already
    // rebuilding stays so, any other becomes VOLUME_NEEDS_REBUILD.
    if (state == VOLUME_NEEDS_PS_REBUILD)
        state = stored == VOLUME_REBUILDING ? VOLUME_REBUILDING : VOLUME_NEEDS_REBUILD;
    else if (state == VOLUME_NEEDS_REBUILD && stored == VOLUME_REBUILDING && !rebuild_has_live_target())
        state = VOLUME_REBUILDING;

    // Such work keeps its state against everything but failure: with VOLUME_RPI_ONGOING stored, a
    // level's answer of VOLUME_DEGRADED changes nothing, while VOLUME_FAILED goes through.
    // VOLUME_ERASING holds only while the erase is still pending.
    bool is_occupied = (stored == VOLUME_ERASING && erase_pending(unit)) || stored == VOLUME_RPI_ONGOING ||
                       stored == VOLUME_RPI_PENDING;
    return is_occupied && state != VOLUME_FAILED ? stored : state;
}

bool has_present_member_out_of_use(const unit_config& layout)
{
    for (u8 member : members(layout)) {
        const drive_parameters& drive = drive_params[member];
        if (drive.drive_present && (drive.offline || layout.unit_drive_state[member] == DRIVE_FAILED))
            return true;
    }
    return false;
}

bool hides_medium(u8 state)
{
    return state == VOLUME_FAILED || state == VOLUME_WRONG_REPLACE || state == VOLUME_NOT_AVAILABLE ||
           state == VOLUME_EJECTED || state == VOLUME_ERASING;
}

// A unit that has lost data does not come back by itself: the host has to accept the loss.
u8 apply_latches(u8 unit, u8 state, bool media_exchanged)
{
    const unit_config& layout = current_layout(unit);
    bool& latched = sldd[unit].media_exchange_needed;

    if (state == VOLUME_FAILED || state == VOLUME_UNUSED)
        return state;
    if (global_ris->ctlr.cache_failure_map.has(unit) ||
        global_ris->array_config.expand_stuff.expand_failure_map.has(unit))
        return VOLUME_FAILED;
    if (latch_failed_drives && latched)
        return VOLUME_FAILED;
    if (latch_failed_drives && media_exchanged) {
        // With a present member offline or failed, the unit fails but is not latched, so a later
        // pass may bring it back if that drive returns to use.
        latched = !has_present_member_out_of_use(layout);
        log_event(EVENT_MEDIA_EXCHANGED, unit);
        return VOLUME_FAILED;
    }

    // layout.volume_state is still the former state, because the new one is stored after this
    // returns. Going from VOLUME_NOT_AVAILABLE to VOLUME_OK notifies the host; going from
    // VOLUME_OK to VOLUME_DEGRADED does not.
    if ((latched || hides_medium(layout.volume_state)) && !hides_medium(state))
        SetPendingUAcondition(unit, UA_MEDIUM_MAY_HAVE_CHANGED);
    // Reached with the latch set only while latch_failed_drives is off, which is how an accepted
    // unit gets free of it.
    latched = false;
    return state;
}

void abandon_failed_layout(u8 unit, unit_config& layout)
{
    remove_surface_flags(layout, SURFACE_RPI_IN_PROGRESS);
    for (u8 member : members(layout)) {
        RPI_remove_drive(member, unit);
        if (layout.replacement_map[member] != member)
            release_replacement(unit, layout, member);
    }
}

void update_layout(u8 unit, unit_config& layout)
{
    review_replacements(unit, layout);
    review_member_states(layout);

    bool media_exchanged = false;
    u8 state = state_by_level(unit, layout, media_exchanged);
    if (&layout == &current_layout(unit)) {
        // All units are refreshed, since a spare released above may now be available to others. It
        // comes before the state change, whose log entry carries spare_status.
        update_spare_status(ALL_UNITS);
        change_volume_state(unit, apply_latches(unit, state, media_exchanged));
    } else {
        // The layout before an expansion gets its state without logging, host notice or latch;
        // those belong to the current layout.
        set_volume_state(layout, latch_failed_drives && media_exchanged ? u8{VOLUME_FAILED} : state);
    }

    if (layout.volume_state == VOLUME_FAILED)
        abandon_failed_layout(unit, layout);
}

u8 state_over_all_units(u8 drive)
{
    u32 states = 0;
    for (u8 unit : units_in_use()) {
        if (serves(current_layout(unit), drive))
            states |= bit(current_layout(unit).unit_drive_state[drive]);
    }
    // A drive counts as failed only if every unit it serves says so: DRIVE_FAILED in one and
    // DRIVE_OK in another gives DRIVE_OK, and adding a third with DRIVE_REBUILDING gives
    // DRIVE_REBUILDING. A drive that serves no unit has no bits set and is DRIVE_OK.
    if (states == bit(DRIVE_FAILED))
        return DRIVE_FAILED;
    if (has_bit(states, DRIVE_REBUILDING))
        return DRIVE_REBUILDING;
    return has_bit(states, DRIVE_WRONG_REPLACE) ? DRIVE_WRONG_REPLACE : DRIVE_OK;
}

} // namespace

u8 change_volume_state(u8 unit, u8 state)
{
    section_guard guard;
    unit_config& layout = current_layout(unit);
    u8 former = layout.volume_state;
    if (state == former)
        return former;

    // Stored before it is logged, since logging may let another task in. The I/O path reads it without the section.
    set_volume_state(layout, state);
    // The rebuild error flags are kept only in the two states in which a rebuild is still owed.
    if (state != VOLUME_DEGRADED && state != VOLUME_NEEDS_REBUILD)
        set_unit_flags(layout,
                       static_cast<u8>(layout.unit_flags & ~(UNIT_REBUILD_READ_ERROR | UNIT_REBUILD_WRITE_ERROR)));
    if (!disable_vol_state_change_log)
        log_event(EVENT_UNIT_STATE_CHANGED, unit, former, state, layout.spare_status);
    if (state != VOLUME_OK)
        print_ris(unit);
    return former;
}

void update_global_drive_states()
{
    if (global_ris == nullptr)
        return;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        // A drive that is not present is failed here whatever the layouts still say of it.
        write_unlocked(global_ris->array_config.drive_state[drive],
                       drive_params[drive].drive_present ? state_over_all_units(drive) : u8{DRIVE_FAILED});
    }
}

void update_logical_unit_state(u8 unit)
{
    if (!unit_in_use(unit) || IoPathVars.abnormal_volume_state)
        return;
    // Needed before the layouts are reviewed, because the spare status reads these states;
    // repeated at the end, because the review may have changed the layouts they come from.
    update_global_drive_states();

    unit_config& layout = current_layout(unit);
    bool is_waiting = layout.volume_state == VOLUME_NOT_AVAILABLE || layout.volume_state == VOLUME_RPI_PENDING;
    // The unit keeps waiting as long as a volume under expansion overlaps it, so its state is not
    // recomputed yet.
    if (is_waiting && overlaps_expanding_volumes(unit))
        return;

    if (expand_pending(unit))
        update_layout(unit, pre_expansion_layout(unit));
    update_layout(unit, layout);

    update_volume_raid_offload(unit);
    update_global_drive_states();
    if (in_use(layout) && layout.volume_state != VOLUME_FAILED)
        reset_flush_errors();
}
