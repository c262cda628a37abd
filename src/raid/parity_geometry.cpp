// Where the parity and the data strips of a row sit within their parity group, and where a logical block lies.
//
// Pure arithmetic on the layout. A row's first parity strip is at P, the others follow it with one wrap; the data
// either keeps the members' order around the parity, or starts just after the last parity strip and wraps.
#include "raid/parity_geometry.h"

#include "log/lockup.h"
#include "raid/geometry.h"
#include "util/bits.h"

namespace {

// With four drives and three data strips this gives 1. The subtraction is unsigned, so data_strips
// must not exceed rotation_drives.
u32 parity_strips(const parity_geometry& geometry)
{
    return geometry.rotation_drives - geometry.data_strips;
}

// A factor too large for a shift keeps the parity where row 0 has it.
constexpr u32 PARITY_SHIFT_LIMIT = 64;

// The cursor's fields that follow from its group row, strip and offset.
parity_cursor place_in_group_row(const parity_geometry& geometry, u64 group_row, u32 strip, u32 offset)
{
    parity_cursor at = {};
    at.group_row = group_row;
    // Group rows count through the groups of one stripe row before moving to the next: with two
    // groups, group row 5 is group 1 of stripe row 2.
    at.group = static_cast<u32>(group_row % geometry.groups);
    at.row = group_row / geometry.groups;
    at.strip = strip;
    at.offset = offset;
    at.first_member = at.group * geometry.drives_per_group;
    // The order matters here: the parity index needs the stripe row, and the data index needs the
    // parity index.
    at.parity_index = get_parity_drive_index(geometry, at.row);
    at.data_index = data_drive_index(geometry, strip, at.parity_index);
    // The groups of a stripe row sit on different members at the same height, so the start on a
    // drive grows with the stripe row, while the logical start grows with the group row.
    at.drive_start = geometry.drive_offset + at.row * geometry.strip;
    at.logical_start = group_row * geometry.row_blocks;
    return at;
}

} // namespace

u32 rotation_drives(const unit_config& layout)
{
    return layout.ft_mode == FT_RAID51 ? layout.physical_drive_count / 2U : layout.drives_per_group;
}

parity_geometry parity_geometry_of(const unit_config& layout)
{
    // At least one group is reported even when the layout says 0, because place_in_group_row
    // divides by the count. The strip and row sizes are divisors too, in locate, and are taken as
    // they are, so they must not be 0.
    return parity_geometry{
        .ft_mode = layout.ft_mode,
        .parity_dist_mode = layout.parity_dist_mode,
        .parity_shift_factor = layout.parity_shift_factor,
        .strip = layout.distribution_factor,
        .data_strips = layout.primary_drive_count,
        .drives_per_group = layout.drives_per_group,
        .rotation_drives = rotation_drives(layout),
        .groups = max<u32>(layout.num_parity_groups, 1),
        .row_blocks = layout.blocks_per_row,
        .drive_offset = layout.drive_offset,
    };
}

parity_cursor locate(const parity_geometry& geometry, u64 block)
{
    // With strips of 128 blocks and three data strips, a group row has 384 blocks. Block 1000 then
    // falls in group row 2, at row offset 232, which is strip 1, offset 104.
    const u64 group_row = block / geometry.row_blocks;
    const u32 row_offset = static_cast<u32>(block - group_row * geometry.row_blocks);
    const u32 strip = row_offset / geometry.strip;
    return place_in_group_row(geometry, group_row, strip, row_offset - strip * geometry.strip);
}

parity_cursor after_strip(const parity_geometry& geometry, const parity_cursor& at, u32 last)
{
    // Past the last data strip the walk goes to the next group row, which place_in_group_row turns
    // into the next group or the next stripe row.
    if (last + 1 >= geometry.data_strips)
        return place_in_group_row(geometry, at.group_row + 1, 0, 0);
    return place_in_group_row(geometry, at.group_row, last + 1, 0);
}

u8 get_parity_drive_index(const parity_geometry& geometry, u64 row)
{
    // The factor is tested first because shifting a 64-bit value by 64 or more is undefined in
    // C++.
    const u64 step = geometry.parity_shift_factor < PARITY_SHIFT_LIMIT ? row >> geometry.parity_shift_factor : 0;
    const bool up = (geometry.parity_dist_mode & PDM_ROTATE_UP) != 0;
    const u32 n = geometry.drives_per_group;
    const u32 p = geometry.data_strips;
    switch (geometry.ft_mode) {
    case FT_RAID4:
        return static_cast<u8>(n - 1);
    // With four drives and a factor of 0, the parity goes 3, 2, 1, 0 over the first four rows and
    // then starts again at 3; rotating up it goes 0, 1, 2, 3.
    case FT_RAID5: {
        const u32 a = static_cast<u32>(step % n);
        return static_cast<u8>(up ? a : n - 1 - a);
    }
    case FT_RAID51: {
        // The rotation runs over one copy of p + 1 drives.
        const u32 a = static_cast<u32>(step % geometry.rotation_drives);
        return static_cast<u8>(up ? a : p - a);
    }
    case FT_RAID6:
        // Rotating down, the first row has its parity strips on the last members. With six drives
        // and four data strips, P is at 4 in row 0, at 3 in row 1 and at 0 in row 4; in row 5 it
        // is at 5 and the second parity strip wraps to 0.
        return static_cast<u8>(up ? step % n : n - 1 - ((step + n - p - 1) % n));
    default:
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    }
}

u8 next_parity_drive_index(const parity_geometry& geometry, u32 parity_index, u32 k)
{
    const u32 n = geometry.rotation_drives;
    // One subtraction is enough for the wrap, as long as both the parity index and k are below n.
    const u32 index = parity_index + k;
    return static_cast<u8>(index >= n ? index - n : index);
}

u8 data_drive_index(const parity_geometry& geometry, u32 k, u32 parity_index)
{
    const u32 n = geometry.rotation_drives;
    const u32 q = parity_strips(geometry);
    // The data starts behind the last parity strip: with four drives and the parity at 2, data
    // strips 0, 1 and 2 are at 3, 0 and 1.
    if (geometry.parity_dist_mode & PDM_DATA_FOLLOWS_PARITY)
        return static_cast<u8>((parity_index + q + k) % n);
    // Strips before the parity keep their own index unless the parity wraps. Then the wrapped
    // parity strips take the lowest indexes and push the data up by their number: with six drives,
    // two parity strips and P at 5, data strip 0 is at 1.
    if (k < parity_index)
        return static_cast<u8>(parity_index + q <= n ? k : k + parity_index + q - n);
    return static_cast<u8>(k + q);
}

u8 drive_index_to_parity_position(const parity_geometry& geometry, u32 parity_index, u32 index)
{
    const u32 n = geometry.rotation_drives;
    // This is the distance from P going upwards with wrap; distances below the number of parity
    // strips are parity. With six drives and P at 5, index 0 is at distance 1, the second parity
    // strip.
    const u32 k = index >= parity_index ? index - parity_index : index + n - parity_index;
    return k < parity_strips(geometry) ? static_cast<u8>(k) : NOT_IN_ROW_ROLE;
}

u8 drive_index_to_data_position(const parity_geometry& geometry, u32 parity_index, u32 index)
{
    // Searching through data_drive_index keeps the inverse in step with it for both data orders.
    for (u32 k = 0; k < geometry.data_strips; k++) {
        if (data_drive_index(geometry, k, parity_index) == index)
            return static_cast<u8>(k);
    }
    return NOT_IN_ROW_ROLE;
}

// The same, read from a unit's layout.

u8 get_parity_drive_index(const unit_config& layout, u64 row)
{
    return get_parity_drive_index(parity_geometry_of(layout), row);
}

u8 next_parity_drive_index(const unit_config& layout, u32 parity_index, u32 k)
{
    return next_parity_drive_index(parity_geometry_of(layout), parity_index, k);
}

u8 data_drive_index(const unit_config& layout, u32 k, u32 parity_index)
{
    return data_drive_index(parity_geometry_of(layout), k, parity_index);
}

u8 drive_index_to_parity_position(const unit_config& layout, u32 parity_index, u32 index)
{
    return drive_index_to_parity_position(parity_geometry_of(layout), parity_index, index);
}

u8 drive_index_to_data_position(const unit_config& layout, u32 parity_index, u32 index)
{
    return drive_index_to_data_position(parity_geometry_of(layout), parity_index, index);
}

u32 parity_stripe_blocks(u32 ft_mode, u32 blocks_per_row, u32 drives_per_group, u32 primary_drive_count, u32 strip)
{
    switch (ft_mode) {
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID51:
    case FT_RAID6:
        // Data and parity blocks of one group row together: 384 data blocks plus one parity strip
        // of 128 give 512.
        return blocks_per_row + strip * (drives_per_group - primary_drive_count);
    case FT_RAID0:
    case FT_RAID1:
    case FT_N_WAY_MIRROR:
    case 128:
        return 0;
    default:
        // An unknown level answers all ones, which differs from the 0 of the levels listed without
        // parity.
        return ~u32{0};
    }
}
