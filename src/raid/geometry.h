// Where a unit's blocks lie: strips, stripe rows and parity groups.
#pragma once

#include "raid/parity_geometry.h"
#include "wire/ris.h"

struct physical_request;

// Of the data and the parity of one row of one group. Error recovery can regenerate no more at once.
constexpr u32 max_safe_parity_stripe_blocks = 8192;

constexpr u8 NO_PARITY_GROUP = 255;

// The group of the member that the drive serves. With only one group the answer is 0, whatever the drive.
u8 map_drive_to_parity_group(u32 drive, const unit_config& layout);

// log2 of the strip size, which is a power of two.
u32 strip_shift(const unit_config& layout);

// Where the row of that logical block starts on every member.
u64 map_stripe_logical_block_to_physical_block(u64 block, const unit_config& layout);

constexpr u32 NO_POSITION = 0xFFFFFFFF;
// The position in the drive list of the member that the drive serves, itself or as its replacement; NO_POSITION.
u32 drive_from_physical_drive(u32 drive, const unit_config& layout);

// Which unit owns a block of a drive. While an expansion moves rows, the rows in its window belong to neither layout.
unit_config* rows_being_moved();
unit_config* map_physical_block_to_logical_unit(u32 drive, u64 block, u8& unit);
unit_config* map_physical_block_to_logical_unit_during_expand(u32 drive, u64 block, u8 unit);

// Orders a new unit's members box by box, the smallest box first, so that one box lost costs each group least.
void reorder_drive_map(unit_config& layout);

// The transfer length in the request's CDB; 0 for a CDB of no known length.
u32 get_block_count(const physical_request& request);

// On the debug console: the unit and logical block that a block of a drive holds.
void print_pba_to_lba(u32 drive, u64 block);

bool valid_distribution_factor(u32 strip, u32 ft_mode);
const char* raid_level_ascii(const unit_config& layout);
const char* volume_state_ascii(u32 state);

// The mask of the zones, of at most 16, that the range touches.
u16 map_lba_range_to_nwy_zones(const unit_config& layout, u64 block, u32 count);
u64 map_nwy_zone_to_starting_lba(const unit_config& layout, u32 zone);
// Every zone of a new unit is yet to be read and written.
void init_nwy_zone(unit_config& layout);

// The first logical block of the stripe row that holds the drive block; all ones below the unit's data area.
u64 map_physical_block_to_stripe_logical_block(u64 drive_block, const unit_config& layout);

// ---- Parity rotation, within one parity group ----

// The drives over which a row's strips rotate: those of a group, or for RAID 5+1 those of one copy.
u32 rotation_drives(const unit_config& layout);

// Index within the group (0 to drives_per_group - 1) of the row's first parity strip. `row` counts the group's rows;
// the parity moves on once every 2^parity_shift_factor of them. A level without parity is a lockup.
u8 get_parity_drive_index(const unit_config& layout, u64 row);
// Group index of the row's k-th parity strip, given the index of its first.
u8 next_parity_drive_index(const unit_config& layout, u32 parity_index, u32 k);
// Group index of the row's k-th data strip, given the index of its first parity strip.
u8 data_drive_index(const unit_config& layout, u32 k, u32 parity_index);

// The inverses: the place among the row's parity strips, or among its data strips, of a group index. NOT_IN_ROW_ROLE
// when the index holds the other kind.
u8 drive_index_to_parity_position(const unit_config& layout, u32 parity_index, u32 index);
u8 drive_index_to_data_position(const unit_config& layout, u32 parity_index, u32 index);

// Data and parity blocks of one group in one row: 0 for levels without parity, all ones for codes that are no level.
u32 parity_stripe_blocks(u32 ft_mode, u32 blocks_per_row, u32 drives_per_group, u32 primary_drive_count, u32 strip);
