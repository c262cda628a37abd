// The reply of GET_RAID_LAYOUT_MAP: how a unit's strips lie on its drives, for the host's management tools.
#pragma once

#include "wire/endian.h"

#include <cstddef>

struct raid_layout_header {
    le<u32> struct_size; // of the whole reply; 0 when there is no layout to give
    le<u32> logical_block_size;
    le<u64> logical_block_count;
    u8 physical_block_shift;
    u8 physical_rotation_shift;
    le<u16> strip_size;
    le<u64> disk_starting_block;
    le<u64> disk_block_count;
    le<u16> data_disks_per_row;
    le<u16> parity_disks_per_row;
    le<u16> row_count;
    le<u16> map_count;
    le<u16> encryption;
    u8 reserved_46[18];
};
static_assert(sizeof(raid_layout_header) == 64 && offsetof(raid_layout_header, strip_size) == 18 &&
              offsetof(raid_layout_header, disk_starting_block) == 20 &&
              offsetof(raid_layout_header, disk_block_count) == 28 &&
              offsetof(raid_layout_header, data_disks_per_row) == 36 && offsetof(raid_layout_header, map_count) == 42 &&
              offsetof(raid_layout_header, encryption) == 44);

// One strip of a row: the drive that holds it. The header is followed by these, map by map, row by row, data strips
// first and then parity strips.
struct raid_layout_disk {
    le<u32> device_handle;
    u8 reserved_4[4];
};
static_assert(sizeof(raid_layout_disk) == 8);
