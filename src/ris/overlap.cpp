// Whether data areas meet. A unit takes the same stretch of blocks on every drive that serves it, and units may share
// drives as long as their stretches are apart.
#include "log/log.h"
#include "ris/queries.h"

namespace {

// A spare cannot stand in where it already holds another unit's data, but the host may know better.
void warn_of_overlapping_spares(u8 new_unit, u8 other, u32 member_drives, u32 spare_drives, u64 start, u64 count)
{
    const unit_config& layout = current_layout(other);
    u32 its_spares = layout.spare_bitmap.drives();
    u32 conflicts = (spare_drives & serving_map(layout) & ~its_spares) | (member_drives & its_spares);

    for (u8 drive : set_bits(conflicts)) {
        UART_Print("TVX WARNING: U%02u, spare D%03u, LBA range 0x%llX-0x%llX overlaps unit U%02u data area!\n",
                   new_unit, drive, start, start + count - 1, other);
    }
}

} // namespace

bool overlapping_sectors(const unit_config& layout, u64 start, u64 count)
{
    return layout.drive_offset < start + count && start < layout.drive_offset + layout.blocks_per_drive;
}

bool overlapping_volumes(u8 unit, u32 drives, u64 start, u64 count)
{
    return unit_in_use(unit) && (serving_map(current_layout(unit)) & drives) != 0 &&
           overlapping_sectors(current_layout(unit), start, count);
}

int check_overlapping_volumes(u8 new_unit, u32 member_drives, u32 spare_drives, u64 start, u64 count)
{
    for (u8 other : units_in_use()) {
        if (other == new_unit)
            continue;
        if (overlapping_volumes(other, member_drives, start, count)) {
            UART_Print("set_cfg: new vol would overlap existing data\n");
            return -1;
        }
        if (overlapping_sectors(current_layout(other), start, count))
            warn_of_overlapping_spares(new_unit, other, member_drives, spare_drives, start, count);
    }
    return 0;
}

bool overlaps_expanding_volumes(u8 unit)
{
    for (u8 other : units_in_use()) {
        if (other == unit || !expand_pending(other))
            continue;
        const unit_config& old = pre_expansion_layout(other);
        if (overlapping_volumes(unit, serving_map(old), old.drive_offset, old.blocks_per_drive))
            return true;
    }
    return false;
}
