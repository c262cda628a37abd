// Stand-in for the parity levels' own geometry, until it is built: the size of a full stripe row of one parity group,
// which the configuration commands hold against what error recovery can regenerate at once.
#include "raid/geometry.h"

u32 parity_stripe_blocks(u32 ft_mode, u32 blocks_per_row, u32 drives_per_group, u32 primary_drive_count, u32 strip)
{
    constexpr u32 NO_PARITY_MODE = 128;
    switch (ft_mode) {
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID51:
    case FT_RAID6:
        return blocks_per_row + strip * (drives_per_group - primary_drive_count);
    case FT_RAID0:
    case FT_RAID1:
    case FT_N_WAY_MIRROR:
    case NO_PARITY_MODE:
        return 0;
    default:
        return UINT32_MAX;
    }
}
