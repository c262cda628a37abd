// The copies and the parity on the drives, worked out here from the raw images by the textbook layouts, apart from
// anything the firmware computes.
#pragma once

#include "sim/devices/disk.h"
#include "wire/bmic_config.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torture {

struct RawLayout {
    u16 ft_mode = FT_RAID0;
    bool direct = false;
    std::vector<sim::Disk*> members; // in the order of the drive list
    u64 offset = 0;                  // of the data on each member
    u64 blocks_per_drive = 0;
    u32 strip = 0;
    u64 volume_blocks = 0;
    u8 parity_dist_mode = 0; // of a parity level: where parity and data go as the rows turn
    u8 parity_shift = 0;     // the parity moves on every 2^shift rows
};

RawLayout raw_layout(const config_buffer& config, const std::function<sim::Disk*(u32 drive)>& drive);

// Where a block of the volume lies: its position in the drive list of the first copy, and its block on that member.
struct RawPlace {
    u32 position;
    u64 block;
};
RawPlace place_of(const RawLayout& layout, u64 volume_block);
// RAID 4, 5 and 5+1 keep a parity strip in every row.
bool has_parity(u16 ft_mode);
// Drives of one copy, and copies.
u32 copy_drives(const RawLayout& layout);
u32 copies(const RawLayout& layout);

// The first disagreement among the blocks whose volume blocks `checked` allows, in words; nullopt when they agree.
// For a parity level a member block at one row offset is checked when any data block there is allowed.
std::optional<std::string> check_raw(const RawLayout& layout, const std::function<bool(u64 volume_block)>& checked);

} // namespace torture
