// Chooses spares and puts them to work. One spare may serve several units, as long as their data areas are apart.
#include "ris/spares.h"

#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "core/drive_params.h"
#include "core/spin_up.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "parse/parse_task.h"
#include "ris/queries.h"
#include "ris/unit_state.h"

// Picks a drive from a unit's spare bitmap to stand in for a failed or failing member, maps it
// into the layout and starts its rebuild; it also judges whether a given drive suits the units it
// belongs to. Asking and doing are split: activate_spare_needed marks the unit in sldd and raises
// this flag, and service_activate_spare later takes both down and covers the members of the marked
// units. Each mapping is followed by working out the unit's state anew. The search that picks a
// spare also decides whether SPARE_AVAILABLE belongs in a unit's spare status.
unlocked<bool> spare_activation_needed;

namespace {

bool is_member_or_spare(u8 drive, u8 unit)
{
    return drive_in_unit(drive, unit) || spare_for_unit(drive, unit);
}

bool holds_data_in_area(u8 spare, const unit_config& layout)
{
    // The units in use are asked in turn, the layout's own included, about this one drive and the
    // block range that the layout takes on it. One overlap is enough to refuse the spare.
    for (u8 unit : units_in_use()) {
        if (overlapping_volumes(unit, bit(spare), layout.drive_offset, layout.blocks_per_drive))
            return true;
    }
    return false;
}

// Holds for a member that still stands for itself (replacement_map[member] == member) and is in
// `state`. For DRIVE_FAILED that is enough; for DRIVE_OK a predictive failure must also be logged,
// so that healthy members use up no spares.
bool needs_spare(const unit_config& layout, u8 member, u8 state)
{
    return in_use(layout) && layout.volume_state != VOLUME_FAILED && layout.replacement_map[member] == member &&
           layout.unit_drive_state[member] == state &&
           (state == DRIVE_FAILED || drive_params[member].predictive_failure_logged);
}

// Covers the members in that state. A failing spare is better than none, but no better than a failing member.
void cover_members(u8 unit, u8 state)
{
    unit_config& layout = current_layout(unit);
    // Tests the member as well as the spare, because it runs a second time after a spin-up: if the
    // member has been covered or has changed state by then, the answer is NO_DRIVE and nothing is
    // mapped.
    auto choose = [&](u8 member) {
        return needs_spare(layout, member, state) ? find_available_spare(unit, member, state == DRIVE_FAILED)
                                                  : NO_DRIVE;
    };

    for (u8 member : members(layout)) {
        u8 spare = choose(member);
        if (spare != NO_DRIVE && drive_params[spare].isDriveSpunDown) {
            {
                // The section is given up only for the spin-up request. The inner braces end the
                // pause before the layout is read again.
                section_pause pause;
                RequestDriveSpinUpOrDown(spare, SPIN_UP, nullptr, nullptr);
            }
            spare = choose(member); // drives may have come and gone meanwhile
        }
        if (spare == NO_DRIVE)
            continue;

        // Map and state must both be in place before the unit's state is worked out: a spare still
        // marked DRIVE_FAILED in this layout would count there as an ended replacement and be
        // released at once.
        map_spare_drive(layout, member, spare);
        set_drive_state(layout, spare, DRIVE_REBUILDING);
        update_logical_unit_state(unit);
        // The general rebuild is asked for only when RPI_add_drive does not take the spare.
        if (!RPI_add_drive(spare, unit))
            rebuild_needed = true;
    }
}

u8 status_of_replacement(const unit_config& layout, u8 member)
{
    // This is the spare's state within this layout. A spare shared by two units can be DRIVE_OK in
    // one and DRIVE_REBUILDING in the other.
    u8 spare_state = layout.unit_drive_state[layout.replacement_map[member]];
    if (spare_state != DRIVE_OK)
        return spare_state == DRIVE_FAILED ? SPARE_ACTIVE | SPARE_FAILED : SPARE_ACTIVE;

    const drive_parameters& params = drive_params[member];
    // The prediction must be what brought the spare in: either the member was failed for it, or it
    // is still DRIVE_OK beside its filled spare. A member with a logged prediction that failed for
    // another reason yields only SPARE_ACTIVE | SPARE_REBUILT.
    bool was_predicted = params.predictive_failure_logged && (params.init_failure_reason == DRIVE_FAIL_PREDICTIVE ||
                                                              layout.unit_drive_state[member] == DRIVE_OK);
    return SPARE_ACTIVE | SPARE_REBUILT | (was_predicted ? SPARE_PREDICTIVE_REBUILT : 0);
}

u8 spare_status_of(u8 unit)
{
    const unit_config& layout = current_layout(unit);
    // These three bits are carried over from the stored status; the others are built anew, so that
    // SPARE_FAILED, say, goes once its cause has gone. Code that empties the spare bitmap must
    // therefore clear SPARE_CONFIGURED itself.
    u8 status = layout.spare_status & (SPARE_CONFIGURED | SPARE_REBUILDING | SPARE_PREDICTIVE_REBUILDING);
    for (u8 member : members(layout)) {
        if (layout.replacement_map[member] != member)
            status |= status_of_replacement(layout, member);
    }
    for (u8 spare : set_bits(layout.spare_bitmap.drives())) {
        if (global_ris->array_config.drive_state[spare] == DRIVE_FAILED)
            status |= SPARE_FAILED;
    }
    // With NO_DRIVE to replace, the box plays no part, and a spare that predicts its own failure
    // counts too, as it would for a failed member.
    if (find_available_spare(unit, NO_DRIVE, true) != NO_DRIVE)
        status |= SPARE_AVAILABLE;
    return status;
}

// The drive waits as the layout's spare no more.
void release_spare(unit_config& layout, u8 drive)
{
    layout.spare_bitmap.clear(drive);
    if (layout.unit_drive_state[drive] == DRIVE_REBUILDING)
        set_drive_state(layout, drive, DRIVE_FAILED);
}

} // namespace

void activate_spare_needed(u8 unit)
{
    if (unit >= MAX_UNITS)
        return;
    // The unit's mark and the common flag go up in one section, so the flag cannot be taken down
    // between them with the mark left unseen.
    section_guard guard;
    sldd[unit].activate_spare = true;
    spare_activation_needed = true;
    wake_parse_task();
}

void service_activate_spare()
{
    if (!spare_activation_needed)
        return;

    dispatch_thread_stall();
    section_guard guard;
    // Taken down before the units are served: a request that arrives while cover_members pauses
    // the section raises it again, and the next call serves it, even for a unit already passed.
    spare_activation_needed = false;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        bool asked = sldd[unit].activate_spare;
        sldd[unit].activate_spare = false;
        if (!asked || !unit_in_use(unit))
            continue;
        // Failed members choose first, so that a member which is merely predicted to fail cannot
        // take the last spare from them.
        cover_members(unit, DRIVE_FAILED);
        if ((global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION) != 0)
            cover_members(unit, DRIVE_OK);
    }
    guard.leave();
    dispatch_thread_resume();
}

u8 __find_available_spare(const unit_config& layout, u8 drive, u8 flags)
{
    // A drive outside any box has no box for a spare to share: then any spare is near enough.
    bool box_matters =
        (flags & SPARE_IN_SAME_BOX) != 0 && drive < MAX_DRIVES && drive_params[drive].box_index != NO_BOX;

    for (u8 spare : set_bits(layout.spare_bitmap.drives())) {
        const drive_parameters& params = drive_params[spare];
        if (box_matters && params.box_index != drive_params[drive].box_index)
            continue;
        if (params.predictive_failure_logged && (flags & SPARE_MAY_PREDICT_FAILURE) == 0)
            continue;
        if (params.drive_present && !params.offline && !holds_data_in_area(spare, layout))
            return spare;
    }
    return NO_DRIVE;
}

u8 find_available_spare(u8 unit, u8 drive, bool may_predict_failure)
{
    // With a healthy spare in another box and a failing one in the member's own box, the second
    // search settles on the healthy one. The two entries with SPARE_MAY_PREDICT_FAILURE must stay
    // last, since the loop breaks at the first of them when failing spares are not allowed.
    constexpr u8 SEARCHES[] = {SPARE_IN_SAME_BOX, 0, SPARE_IN_SAME_BOX | SPARE_MAY_PREDICT_FAILURE,
                               SPARE_MAY_PREDICT_FAILURE};
    if (!unit_in_use(unit))
        return NO_DRIVE;

    for (u8 flags : SEARCHES) {
        if ((flags & SPARE_MAY_PREDICT_FAILURE) != 0 && !may_predict_failure)
            break;
        if (u8 spare = __find_available_spare(current_layout(unit), drive, flags); spare != NO_DRIVE)
            return spare;
    }
    return NO_DRIVE;
}

void map_spare_drive(unit_config& layout, u8 member, u8 spare)
{
    // The layout's map is indexed by member, replaced_member by spare. The latter has one slot per
    // drive, so for a spare that serves two units it names the member mapped last.
    write_unlocked(layout.replacement_map[member], spare);
    global_ris->array_config.replaced_member[spare] = member;
}

void release_spares_taken_as_members(u8 unit)
{
    const u32 taken = member_map(current_layout(unit));
    bool released = false;
    for (u8 other : units_in_use()) {
        if (other == unit)
            continue;
        unit_config& layout = current_layout(other);
        // If the unit has members D4 and D5 and another unit has D5 and D9 as spares, `taken` is
        // 0x30, the spares are 0x220 and `waiting` is 0x20: only D5 is looked at.
        const u32 waiting = layout.spare_bitmap.drives() & taken;
        if (waiting == 0)
            continue;
        for (u8 drive : set_bits(waiting)) {
            if (spare_to_replaced_drive(layout, drive) != NO_DRIVE)
                continue; // it holds the data of one of that unit's members, elsewhere on the drive
            UART_Print("D%03u is no longer a spare of U%02u: it is a member of U%02u\n", drive, other, unit);
            release_spare(layout, drive);
            // During an expansion the unit has two layouts, each with its own spare bitmap and
            // drive states, so the drive has to leave both.
            if (expand_pending(other))
                release_spare(pre_expansion_layout(other), drive);
            released = true;
        }
        // Has to come before the status update, which carries SPARE_CONFIGURED over as it finds
        // it.
        if (layout.spare_bitmap.drives() == 0)
            layout.spare_status &= static_cast<u8>(~SPARE_CONFIGURED);
        update_spare_status(other);
    }
    if (released)
        update_global_drive_states();
}

void update_spare_status(u8 unit)
{
    for (u8 each : units_in_use()) {
        if (unit == ALL_UNITS || unit == each)
            current_layout(each).spare_status = spare_status_of(each);
    }
}

bool drive_fits_mix(u8 drive, u8 mix)
{
    bool sas = pal_device(drive).DevType == DEV_SAS;
    bool sata = pal_device(drive).DevType == DEV_SATA;
    bool ssd = drive_params[drive].is_solid_state();

    switch (mix) {
    case MIX_ANY:
        return true;
    case MIX_SAS_HDD:
        return sas && !ssd;
    case MIX_SATA_HDD:
        return sata && !ssd;
    case MIX_SSD:
        return ssd;
    case MIX_SAS_SSD:
        return sas && ssd;
    case MIX_SATA_SSD:
        return sata && ssd;
    case MIX_SAS:
        return sas;
    case MIX_SATA:
        return sata;
    default:
        return false;
    }
}

bool valid_replacement_type(u8 drive)
{
    for (u8 unit : units_in_use()) {
        u8 mix = current_layout(unit).drive_type_mix;
        if (!is_member_or_spare(drive, unit) || drive_fits_mix(drive, mix))
            continue;
        // Only a bad code in the configuration is reported; a drive of the wrong kind is refused
        // silently. The test relies on MIX_SATA being the highest valid code.
        if (mix == MIX_UNSET || mix > MIX_SATA)
            sob_alert("Invalid drive type in logical.\n");
        return false;
    }
    return true;
}

bool valid_replacement_size(u8 drive, u64* needed_blocks)
{
    u64 needed = 0;
    for (u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        // The largest end of any one unit's area counts, not the sum, because each end is measured
        // from the start of the drive. Areas ending at 5000 and 9000 blocks need 9000 plus
        // METADATA_BLOCKS. A drive that serves no unit needs 0 and so fits.
        if (is_member_or_spare(drive, unit))
            needed = max(needed, layout.drive_offset + layout.blocks_per_drive + METADATA_BLOCKS);
    }
    if (needed_blocks != nullptr)
        *needed_blocks = needed;
    return drive_params[drive].drive_blocks >= needed;
}

u8 search_for_missing_drive_replacement(u8 drive, u8 bay)
{
    section_guard guard;
    u8 target_box = drive_params[drive].box_index;
    u8 target_bay = bay != 0 ? bay : drive_params[drive].phys_bay_in_box;
    auto is_target = [&](const auto& place) {
        return place.box_index == target_box && place.phys_bay_in_box == target_bay;
    };

    // The drive itself is left out, since it may not be counted as present yet and would otherwise
    // match its own bay.
    for (u8 missing : set_bits(~present_drives() & ~bit(drive))) {
        if (!configured(missing))
            continue;
        // With a bay given, the missing drive's place comes from drive_params; without one, from
        // the stored device table, which keeps the entry of an absent configured drive.
        if (bay != 0 ? is_target(drive_params[missing]) : is_target(global_ris->disk.device[missing])) {
            UART_Print("D%03u moved to matching replacement index for missing drive at position D%03u\n", drive,
                       missing);
            // From here on the caller must use the returned index, not the one it passed in.
            PAL_MGR_MoveDevice(drive, missing);
            return missing;
        }
    }
    return drive;
}

bool inactive_spare(u8 drive)
{
    return spared(drive) && !drive_in_unit(drive, ALL_UNITS) && !drive_in_old_unit(drive, ALL_UNITS);
}

bool spare_for_hosed_units(u8 drive)
{
    for (u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        // A single unit that can still be helped makes the answer false. A drive that is no spare
        // at all passes the loop and is turned down by spared().
        if (spare_for_unit(drive, unit) && !is_out_of_service(volume_state_unlocked(layout)) && !failing_unit(layout))
            return false;
    }
    return spared(drive);
}
