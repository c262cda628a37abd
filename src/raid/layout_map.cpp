// Builds a unit's layout map: for each map (a parity group, or a mirror copy) and each row of the parity rotation, the
// drive of every data strip and then of every parity strip. A striped level without rotation has one row.
#include "raid/layout_map.h"

#include "core/host_copy.h"
#include "log/log.h"
#include "pal/queries.h"
#include "raid/geometry.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "wire/raid_layout.h"

namespace {

struct layout_shape {
    u32 data_disks;
    u32 parity_disks;
    u32 rows;
    u32 maps;

    u32 entries() const { return (data_disks + parity_disks) * rows * maps; }
};

layout_shape shape_of(const unit_config& layout)
{
    const u32 data = layout.primary_drive_count;
    switch (layout.ft_mode) {
    case FT_RAID1:
        return {data, 0, 1, 2};
    case FT_N_WAY_MIRROR:
        return {data, 0, 1, layout.mirror_copies};
    case FT_RAID5:
    case FT_RAID6:
        return {data, layout.parity_drives_per_group, layout.drives_per_group, layout.num_parity_groups};
    case FT_RAID51:
        return {data, 1, data + 1, 2};
    default: // RAID 0 and RAID 4
        return {data, 0, 1, 1};
    }
}

u32 device_handle(const unit_config& layout, u32 position)
{
    const u8 drive = read_unlocked(layout.replacement_map[layout.drive_list[position]]);
    const PALDeviceInfo& device = pal_device(drive);
    return static_cast<u32>(device.Path[PAL_API_GetDevicePath(drive)].handle);
}

// The first member of a map: a parity group, or for RAID 5+1 one copy of p + 1 drives.
u32 map_base(const unit_config& layout, u32 map)
{
    return layout.ft_mode == FT_RAID51 ? map * (layout.primary_drive_count + 1u) : map * layout.drives_per_group;
}

raid_layout_disk* fill_rotating_rows(raid_layout_disk* entry, const unit_config& layout, const layout_shape& shape)
{
    for (u32 map = 0; map < shape.maps; map++) {
        const u32 base = map_base(layout, map);
        for (u32 row = 0; row < shape.rows; row++) {
            // A shift of the whole row number away leaves every row with the parity of row 0, as the mapper has it.
            const u64 first_row = layout.parity_shift_factor < 64 ? u64{row} << layout.parity_shift_factor : 0;
            const u8 parity = get_parity_drive_index(layout, first_row);
            for (u32 k = 0; k < shape.data_disks; k++)
                (entry++)->device_handle = device_handle(layout, base + data_drive_index(layout, k, parity));
            for (u32 k = 0; k < shape.parity_disks; k++)
                (entry++)->device_handle = device_handle(layout, base + next_parity_drive_index(layout, parity, k));
        }
    }
    return entry;
}

void fill_entries(raid_layout_disk* entry, const unit_config& layout, const layout_shape& shape)
{
    if (layout.ft_mode == FT_RAID4 || layout.ft_mode == FT_RAID5 || layout.ft_mode == FT_RAID6 ||
        layout.ft_mode == FT_RAID51) {
        fill_rotating_rows(entry, layout, shape);
        return;
    }
    // The members in list order, copy by copy.
    for (u32 position = 0; position < shape.entries(); position++)
        (entry++)->device_handle = device_handle(layout, position);
}

u32 reply_empty(logical_request& request)
{
    u8 empty[sizeof(raid_layout_header)] = {};
    return copy_to_host(request, empty, sizeof(empty));
}

} // namespace

command_result bmic_get_raid_layout_map(logical_request& request)
{
    const u8 unit = request.unit;
    if (global_ris == nullptr || unit >= MAX_UNITS || !in_use(current_layout(unit))) {
        reply_empty(request);
        return COMMAND_COMPLETE;
    }
    const unit_config& layout = current_layout(unit);
    if (layout.ft_mode >= FT_MODE_COUNT) {
        UART_Print("FAILED: CISS get_raid_layout_map unsupported fault tolerance mode (%d)\n", layout.ft_mode);
        reply_empty(request);
        return COMMAND_COMPLETE;
    }

    const layout_shape shape = shape_of(layout);
    const u32 size = sizeof(raid_layout_header) + shape.entries() * sizeof(raid_layout_disk);
    u8* reply = mem_alloc_zeroed<u8>(MEM_LPRAM, MEM_WAIT, size);
    auto& header = view_as<raid_layout_header>(reply);
    header.struct_size = size;
    header.logical_block_size = SECTOR_SIZE;
    header.logical_block_count = layout.logical_blocks;
    header.physical_block_shift = layout.blk_size_shift_factor;
    header.physical_rotation_shift = layout.parity_shift_factor;
    header.strip_size = layout.distribution_factor;
    header.disk_starting_block = layout.drive_offset;
    header.disk_block_count = layout.blocks_per_drive;
    header.data_disks_per_row = static_cast<u16>(shape.data_disks);
    header.parity_disks_per_row = static_cast<u16>(shape.parity_disks);
    header.row_count = static_cast<u16>(shape.rows);
    header.map_count = static_cast<u16>(shape.maps);
    header.encryption = layout.unit_encryption_flags & 1;
    fill_entries(reinterpret_cast<raid_layout_disk*>(reply + sizeof(header)), layout, shape);

    copy_to_host(request, reply, size);
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}

void print_layout_info(const u8* reply)
{
    const auto& header = view_as<raid_layout_header>(reply);
    UART_Print("RAID Layout Map\n");
    UART_Print("   struct size             = 0x%x\n", header.struct_size.get());
    UART_Print("   logical block size      = 0x%x\n", header.logical_block_size.get());
    UART_Print("   logical block count     = 0x%llx\n", static_cast<unsigned long long>(header.logical_block_count));
    UART_Print("   physical block shift    = 0x%x\n", header.physical_block_shift);
    UART_Print("   physical rotation shift = 0x%x\n", header.physical_rotation_shift);
    UART_Print("   strip size              = 0x%x\n", header.strip_size.get());
    UART_Print("   disk starting block     = 0x%llx\n", static_cast<unsigned long long>(header.disk_starting_block));
    UART_Print("   disk block count        = 0x%llx\n", static_cast<unsigned long long>(header.disk_block_count));
    UART_Print("   data disks per row      = 0x%x\n", header.data_disks_per_row.get());
    UART_Print("   parity disks per row    = 0x%x\n", header.parity_disks_per_row.get());
    UART_Print("   row count               = 0x%x\n", header.row_count.get());
    UART_Print("   map count               = 0x%x\n", header.map_count.get());
    UART_Print("   disk info                     \n");

    const auto* entry = reinterpret_cast<const raid_layout_disk*>(reply + sizeof(header));
    for (u32 map = 0; map < header.map_count; map++) {
        UART_Print("      map %d\n", map);
        for (u32 row = 0; row < header.row_count; row++) {
            UART_Print("        row %d\n", row);
            UART_Print("           \n");
            for (u32 k = 0; k < header.data_disks_per_row; k++)
                UART_Print("0x%x(D) ", (entry++)->device_handle.get());
            for (u32 k = 0; k < header.parity_disks_per_row; k++)
                UART_Print("0x%x(P) ", (entry++)->device_handle.get());
            UART_Print("\n");
        }
    }
}
