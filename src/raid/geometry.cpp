// Where a unit's blocks lie: the parity group of a drive, the strip sizes that a level accepts, the first-access zones,
// and the names of levels and volume states.
#include "raid/geometry.h"

#include "util/bits.h"

namespace {

constexpr u32 ZONE_COUNT = 16;
constexpr u32 ZONE_BITS = 4; // log2 of ZONE_COUNT
// Levels whose parity is computed a strip at a time, and so take strips of at most this many blocks.
constexpr u32 PARITY_STRIP_LIMIT = 1024;

constexpr const char* volume_state_names[VOLUME_STATE_COUNT] = {
    "OK",
    "FAILED",
    "UNUSED",
    "DEGRADED",
    "NEEDS_REBUILD",
    "REBUILDING",
    "WRONG_REPLACE",
    "LOOSE_CABLE",
    "OVERHEATING",
    "OVERHEATED",
    "EXPANDING",
    "NOT_AVAILABLE",
    "NEEDS_EXPAND",
    "SCSI_ID_CONFLICT",
    "EJECTED",
    "ERASING",
    "RESERVED",
    "NEEDS_PS_REBUILD",
    "RPI_ONGOING",
    "RPI_PENDING",
    "NEED_CRYPTO_KEY",
    "PLAINTEXT_LOCKOUT",
    "PLAINTEXT_MIGRATING",
    "CRYPTO_REKEYING",
    "CIPHERTEXT_LOCKOUT",
};

const char* striped_level_name(u8 ft_mode)
{
    switch (ft_mode) {
    case FT_RAID0:
        return "0";
    case FT_RAID4:
        return "4";
    case FT_RAID1:
        return "1";
    case FT_RAID5:
        return "5";
    case FT_RAID51:
        return "5+1";
    case FT_RAID6:
        return "6";
    case FT_N_WAY_MIRROR:
        return "1-N";
    default:
        return "??";
    }
}

const char* grouped_level_name(u8 ft_mode)
{
    switch (ft_mode) {
    case FT_RAID4:
        return "40";
    case FT_RAID5:
        return "50";
    case FT_RAID6:
        return "60";
    default:
        return "??";
    }
}

const char* direct_level_name(u8 ft_mode)
{
    switch (ft_mode) {
    case FT_RAID0:
        return "0-D";
    case FT_RAID1:
        return "1-D";
    default:
        return "??";
    }
}

// A unit of fewer than 16 blocks has a zone for each block.
u32 zone_shift(const unit_config& layout)
{
    const u32 length = std::bit_width(layout.logical_blocks);
    return length > ZONE_BITS ? length - ZONE_BITS : 0;
}

} // namespace

u8 map_drive_to_parity_group(u32 drive, const unit_config& layout)
{
    if (layout.num_parity_groups < 2)
        return 0;
    if (layout.drives_per_group == 0)
        return NO_PARITY_GROUP;
    const u32 count = min<u32>(layout.physical_drive_count, count_of(layout.drive_list));
    for (u32 position = 0; position < count; position++) {
        const u8 member = layout.drive_list[position];
        if (member == drive || (member < count_of(layout.replacement_map) && layout.replacement_map[member] == drive))
            return static_cast<u8>(position / layout.drives_per_group);
    }
    return NO_PARITY_GROUP;
}

bool valid_distribution_factor(u32 strip, u32 ft_mode)
{
    if (strip == 0 || !std::has_single_bit(strip))
        return false;
    const bool parity_level = ft_mode == FT_RAID4 || ft_mode == FT_RAID5 || ft_mode == FT_RAID51;
    return !parity_level || strip <= PARITY_STRIP_LIMIT;
}

const char* raid_level_ascii(const unit_config& layout)
{
    switch (layout.data_dist_mode) {
    case DIST_STRIPED:
        return striped_level_name(layout.ft_mode);
    case DIST_PARITY_GROUPS:
        return grouped_level_name(layout.ft_mode);
    case DIST_DIRECT:
        return direct_level_name(layout.ft_mode);
    default:
        return "??";
    }
}

const char* volume_state_ascii(u32 state)
{
    return state < VOLUME_STATE_COUNT ? volume_state_names[state] : "INVALID";
}

u16 map_lba_range_to_nwy_zones(const unit_config& layout, u64 block, u32 count)
{
    if (count == 0)
        return 0;
    const u32 shift = zone_shift(layout);
    const u64 first = block >> shift;
    const u64 last = (block + count - 1) >> shift;
    u16 mask = 0;
    for (u64 zone = first; zone <= last && zone < ZONE_COUNT; zone++)
        mask |= static_cast<u16>(1U << zone);
    return mask;
}
