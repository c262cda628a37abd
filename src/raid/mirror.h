// RAID 1, RAID 1+0 and the N-way mirror: a write goes to every copy, a read to one.
//
// With d drives to a copy, positions 0 to d-1 of the drive list are the first copy, and position p + k * d is copy k of
// primary position p. A block has the same number on every copy.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;
struct unit_config;

// ---- Positions ----

// Steps to the position's next copy. False when there is none.
bool raid1_next_drive_in_mirror(u32& position, const unit_config& layout);
u32 raid1_primary_drive(u32 position, const unit_config& layout);
// The member that is copy `n` of a primary position, or of a primary member (255 when the drive is none).
u8 primary_drive_idx_to_nth_mirror_without_spare(u32 position, u32 n, const unit_config& layout);
u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 n, const unit_config& layout);
