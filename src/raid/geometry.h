// Where a unit's blocks lie: strips, stripe rows and parity groups.
#pragma once

#include "wire/ris.h"

// Of the data and the parity of one row of one group. Error recovery can regenerate no more at once.
constexpr u32 max_safe_parity_stripe_blocks = 8192;
// The data and parity blocks of one row of one group; 0 for a level without parity, all ones for an unknown one.
u32 parity_stripe_blocks(u32 ft_mode, u32 blocks_per_row, u32 drives_per_group, u32 primary_drive_count, u32 strip);

constexpr u8 NO_PARITY_GROUP = 255;

// The group of the member that the drive serves. With only one group the answer is 0, whatever the drive.
u8 map_drive_to_parity_group(u32 drive, const unit_config& layout);

bool valid_distribution_factor(u32 strip, u32 ft_mode);
const char* raid_level_ascii(const unit_config& layout);
const char* volume_state_ascii(u32 state);

// The mask of the zones, of at most 16, that the range touches.
u16 map_lba_range_to_nwy_zones(const unit_config& layout, u64 block, u32 count);

// The first logical block of the stripe row that holds the drive block; all ones below the unit's data area.
u64 map_physical_block_to_stripe_logical_block(u64 drive_block, const unit_config& layout);
