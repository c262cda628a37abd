// Stand-in: a controller that keeps each unit's members in the order the host named them, whatever box they are in.
// The stripe size and the first-access zones are plain arithmetic on the layout and are worked out in full.
#include "raid/geometry.h"
#include "util/bits.h"

namespace {

constexpr u32 ZONE_BITS = 4; // of at most 16 zones

} // namespace

u32 parity_stripe_blocks(u32 ft_mode, u32 blocks_per_row, u32 drives_per_group, u32 primary_drive_count, u32 strip)
{
    switch (ft_mode) {
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID51:
    case FT_RAID6:
        return blocks_per_row + strip * (drives_per_group - primary_drive_count);
    case FT_RAID0:
    case FT_RAID1:
    case FT_N_WAY_MIRROR:
    case 128:
        return 0;
    default:
        return ~u32{0};
    }
}

// A unit of fewer than 16 blocks has a zone for each block.
void init_nwy_zone(unit_config& layout)
{
    if (layout.logical_blocks == 0) {
        layout.no_acc_yet_zones = layout.no_write_yet_zones = 0;
        return;
    }
    const u32 length = std::bit_width(layout.logical_blocks);
    const u32 shift = length > ZONE_BITS ? length - ZONE_BITS : 0;
    const u64 last_zone = (layout.logical_blocks - 1) >> shift;
    const u16 mask = static_cast<u16>((u32{2} << last_zone) - 1);
    layout.no_acc_yet_zones = mask;
    layout.no_write_yet_zones = mask;
}

void reorder_drive_map(unit_config& /*layout*/) {}
