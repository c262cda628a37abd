// Where the parity and the data strips of a row sit within their parity group.
//
// Pure arithmetic on the layout. A row's first parity strip is at P, the others follow it with one wrap; the data
// either keeps the members' order around the parity, or starts just after the last parity strip and wraps.
#include "log/lockup.h"
#include "raid/geometry.h"

namespace {

u32 parity_strips(const unit_config& layout)
{
    return rotation_drives(layout) - layout.primary_drive_count;
}

// A factor too large for a shift keeps the parity where row 0 has it.
constexpr u32 PARITY_SHIFT_LIMIT = 64;

} // namespace

u32 rotation_drives(const unit_config& layout)
{
    return layout.ft_mode == FT_RAID51 ? layout.physical_drive_count / 2U : layout.drives_per_group;
}

u8 get_parity_drive_index(const unit_config& layout, u64 row)
{
    const u64 step = layout.parity_shift_factor < PARITY_SHIFT_LIMIT ? row >> layout.parity_shift_factor : 0;
    const bool up = (layout.parity_dist_mode & PDM_ROTATE_UP) != 0;
    const u32 n = layout.drives_per_group;
    const u32 p = layout.primary_drive_count;
    switch (layout.ft_mode) {
    case FT_RAID4:
        return static_cast<u8>(n - 1);
    case FT_RAID5: {
        const u32 a = static_cast<u32>(step % n);
        return static_cast<u8>(up ? a : n - 1 - a);
    }
    case FT_RAID51: {
        // The rotation runs over one copy of p + 1 drives.
        const u32 a = static_cast<u32>(step % (layout.physical_drive_count / 2));
        return static_cast<u8>(up ? a : p - a);
    }
    case FT_RAID6:
        return static_cast<u8>(up ? step % n : n - 1 - ((step + n - p - 1) % n));
    default:
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    }
}

u8 next_parity_drive_index(const unit_config& layout, u32 parity_index, u32 k)
{
    const u32 n = rotation_drives(layout);
    const u32 index = parity_index + k;
    return static_cast<u8>(index >= n ? index - n : index);
}

u8 data_drive_index(const unit_config& layout, u32 k, u32 parity_index)
{
    const u32 n = rotation_drives(layout);
    const u32 q = parity_strips(layout);
    if (layout.parity_dist_mode & PDM_DATA_FOLLOWS_PARITY)
        return static_cast<u8>((parity_index + q + k) % n);
    if (k < parity_index)
        return static_cast<u8>(parity_index + q <= n ? k : k + parity_index + q - n);
    return static_cast<u8>(k + q);
}

u8 drive_index_to_parity_position(const unit_config& layout, u32 parity_index, u32 index)
{
    const u32 n = rotation_drives(layout);
    const u32 k = index >= parity_index ? index - parity_index : index + n - parity_index;
    return k < parity_strips(layout) ? static_cast<u8>(k) : NOT_IN_ROW_ROLE;
}

u8 drive_index_to_data_position(const unit_config& layout, u32 parity_index, u32 index)
{
    for (u32 k = 0; k < layout.primary_drive_count; k++) {
        if (data_drive_index(layout, k, parity_index) == index)
            return static_cast<u8>(k);
    }
    return NOT_IN_ROW_ROLE;
}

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
