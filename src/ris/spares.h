// Spares: which drive may stand in for a member, and putting it to work.
//
// Any context may ask for a unit's spares to be activated; only the PARSE task does it.
#pragma once

#include "os/atomic.h"
#include "ris/ris.h"

extern unlocked<bool> spare_activation_needed; // PARSE polls it without the section

void activate_spare_needed(u8 unit);
void service_activate_spare();

enum spare_search_flags : u8 {
    SPARE_MAY_PREDICT_FAILURE = 0x01,
    SPARE_IN_SAME_BOX = 0x02, // as the drive to replace
};

// These two answer NO_DRIVE when there is none. The drive to replace may be NO_DRIVE.
u8 __find_available_spare(const unit_config& layout, u8 drive, u8 flags);
// The best one: healthy before failing, and then near before far.
u8 find_available_spare(u8 unit, u8 drive, bool may_predict_failure);
void map_spare_drive(unit_config& layout, u8 member, u8 spare);

// A drive that has become a member of `unit` is a spare of no other unit: one that waits as a spare of another is
// taken out of its spares, with a line that says so, as the next start would. A spare that already stands in for a
// member elsewhere on the drive stays.
void release_spares_taken_as_members(u8 unit);

// Of one unit or ALL_UNITS.
void update_spare_status(u8 unit);

// Whether a drive is of a kind that the drive_type_mix_code names. MIX_UNSET and unknown codes name none.
bool drive_fits_mix(u8 drive, u8 mix);
// Whether the drive suits every unit that it serves or is a spare of. `needed_blocks` may be null.
bool valid_replacement_type(u8 drive);
bool valid_replacement_size(u8 drive, u64* needed_blocks);

// Moves a new drive to the index of the configured drive that is missing from its bay, and returns the index it then
// has. A bay of 0 means the drive's own.
u8 search_for_missing_drive_replacement(u8 drive, u8 bay);

// A spare that replaces nobody.
bool inactive_spare(u8 drive);
// A spare only of units that are past saving.
bool spare_for_hosed_units(u8 drive);
