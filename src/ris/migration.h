// Follows boxes, drives and arrays that were moved while the controller was off.
//
// The load calls these in this order. Unless it says otherwise, a result tells whether the image is to be saved.
#pragma once

#include "ris/candidate.h"

// The image as it was before the first move; null until then.
extern ris_image* global_ris_copy;
// A bit for each box index whose enclosure was found replaced by another one.
extern u32 replaced_box_map;
// A bit for each unit taken over from a branched copy of itself; the cache drops its data for them at its start.
extern u64 remerged_units_needing_cache_invalidation;

void HandleMissingBox(ris_candidate* candidates);
void GetDriveMoveMapFromBoxMvmnt(ris_candidate* candidates);
bool MoveDrive(u8 from, u8 to, ris_candidate* candidates);
bool MoveArray(u8 drive, ris_candidate& candidate);
bool MoveSpares(ris_candidate* candidates, bool changed);
// True when the outcome is inconsistent, and the configuration has been dropped.
bool MoveCleanup();
bool UpdateBoxMove();

// Whether the recorded box is the present box with that index.
bool ris_box_id_matches_exp_in_box(const ris_box_entry* entry, u8 box);
// Whether an array was imported or merged at this start.
bool volume_added();
// Whether the drive may serve a unit of that drive_type_mix_code.
bool DriveTypeCompatibilityCheck(u8 drive, u8 unit_drive_type);
// Drops the cache's data for re-merged units. Answers whether the dirty queue became shorter.
bool check_invalidate_cache_for_remerged_units();
