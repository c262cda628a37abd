// Questions about the configuration. None changes anything or takes a lock, and all can be asked without one.
//
// A drive "serves" a layout when it is a member, or the spare that replaces a member.
#pragma once

#include "ris/ris.h"

// ---- One layout

u32 member_map(const unit_config& layout);
// The map of the members and their replacements.
u32 serving_map(const unit_config& layout);
bool serves(const unit_config& layout, u32 drive);
// NO_DRIVE when the drive replaces nobody.
u8 spare_to_replaced_drive(const unit_config& layout, u8 drive);

// A failed member counts in the state of its replacement; a member also counts as rebuilding when its replacement is.
u8 count_drives_in_state(const unit_config& layout, u8 state);
u8 count_drives_in_group_in_state(const unit_config& layout, u8 group, u8 state);
// Failed members whose spare is being rebuilt.
u8 count_spare_replacement_drives_in_group(const unit_config& layout, u8 group);
// Working members whose spare is being filled.
u8 count_predictive_spare_replacement_drives_in_group(const unit_config& layout, u8 group);
// Members being rebuilt whose spare holds their data.
u8 count_spare_ok_drives_in_group(const unit_config& layout, u8 group);

// Whether more drives are absent than the level can lose.
bool failing_unit(const unit_config& layout);
bool all_have_redundant_path(const unit_config& layout);
// The volume state that the host is shown.
u8 encryption_pseudo_unit_state(const unit_config& layout);

// FAILED, WRONG_REPLACE, LOOSE_CABLE or NOT_AVAILABLE.
constexpr bool is_out_of_service(u8 volume_state)
{
    return volume_state == VOLUME_FAILED || volume_state == VOLUME_WRONG_REPLACE ||
           volume_state == VOLUME_LOOSE_CABLE || volume_state == VOLUME_NOT_AVAILABLE;
}

// Whether the drive itself is OK in the unit; a member that its replacement serves is not. False for no drive.
inline bool drive_ok(const unit_config& layout, u32 drive)
{
    return drive < MAX_DRIVES && drive_state_unlocked(layout, drive) == DRIVE_OK;
}

// OK and holding the unit's data: a drive declared OK because no copy of its data was left holds none until the host
// accepts the exchange of media, and is no source for what another drive misses.
inline bool drive_holds_data(const unit_config& layout, u32 drive)
{
    return drive_ok(layout, drive) && !has_unlocked(layout.media_exchange_map, static_cast<u8>(drive));
}

// ---- Drives. ALL_UNITS asks about any unit in use.

bool drive_in_unit(u32 drive, u32 unit);
// In the pre-expansion layout of a unit that is in the expansion queue.
bool drive_in_old_unit(u32 drive, u32 unit);
bool spare_for_unit(u32 drive, u32 unit);
bool spared(u32 drive);
// In some unit or old unit, or a spare.
bool configured(u32 drive);
bool identical_spare_in_another_array(u8 unit, u8 drive);
bool spare_in_array(u8 unit, u8 drive);
// The unit whose data area holds that block of the drive, or NO_UNIT.
u8 ris_get_volume_id(u8 drive, u64 block);

// ---- Units

// Whether the unit, or for ALL_UNITS any unit, is in the expansion queue.
bool expand_pending(u32 unit);
// Whether the two have the same members, and so form one array.
bool matching_drive_map(u8 unit_a, u8 unit_b);
// The layout that describes the unit's data now. Null without a configuration or for no unit.
unit_config* get_logical_data(u32 unit);
u8 get_logical_volume_state(u32 unit);
u64 ris_blocks_on_volume(u32 unit);
bool can_expand(u8 unit);
// Whether the drive can be failed without losing the only good copy of a member.
bool can_mark_drive_failed(u8 drive);

// ---- Controller settings

// Whether the configuration lets the drives keep their volatile write caches on.
bool drive_write_caches_allowed();

// ---- Data areas

bool overlapping_sectors(const unit_config& layout, u64 start, u64 count);
// Whether one of the drives serves the unit, and the unit's data area meets the range.
bool overlapping_volumes(u8 unit, u32 drives, u64 start, u64 count);
// -1 when a new unit there would overwrite another one's data, else 0. Warns of spares that would.
int check_overlapping_volumes(u8 new_unit, u32 member_drives, u32 spare_drives, u64 start, u64 count);
// Whether the unit lies where another one's data still waits to be moved by an expansion.
bool overlaps_expanding_volumes(u8 unit);
