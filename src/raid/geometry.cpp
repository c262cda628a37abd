// Where a unit's blocks lie: stripe rows, the member and the parity group of a drive, the unit that owns a drive block,
// the order of members by box, the strip sizes that a level accepts, the first-access zones, and the names of levels
// and volume states.
#include "raid/geometry.h"

#include "bkgnd/expansion.h"
#include "core/drive_params.h"
#include "log/log.h"
#include "platform/string.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/queries.h"
#include "util/bits.h"
#include "wire/endian.h"
#include "wire/scsi.h"

namespace {

constexpr u32 ZONE_COUNT = 16;
constexpr u32 ZONE_BITS = 4; // log2 of ZONE_COUNT
// Levels whose parity is computed a strip at a time, and so take strips of at most this many blocks.
constexpr u32 PARITY_STRIP_LIMIT = 1024;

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
        if (member == drive ||
            (member < count_of(layout.replacement_map) && read_unlocked(layout.replacement_map[member]) == drive))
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
    return state < VOLUME_STATE_COUNT ? VOLUME_STATE_NAMES[state] : "INVALID";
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

// ---- Rows and members ----

u32 strip_shift(const unit_config& layout)
{
    return std::bit_width(u32{layout.distribution_factor}) - 1;
}

u64 map_physical_block_to_stripe_logical_block(u64 drive_block, const unit_config& layout)
{
    if (drive_block < layout.drive_offset)
        return ~u64{0};
    const u64 row = (drive_block - layout.drive_offset) >> strip_shift(layout);
    return row * layout.num_parity_groups * layout.blocks_per_row;
}

u64 map_stripe_logical_block_to_physical_block(u64 block, const unit_config& layout)
{
    const u64 row_blocks = u64{layout.num_parity_groups} * layout.blocks_per_row;
    return block / row_blocks * layout.distribution_factor + layout.drive_offset;
}

u32 drive_from_physical_drive(u32 drive, const unit_config& layout)
{
    for (u32 position = 0; position < layout.physical_drive_count && position < count_of(layout.drive_list);
         position++) {
        const u8 member = layout.drive_list[position];
        if (member == drive || read_unlocked(layout.replacement_map[member]) == drive)
            return position;
    }
    return NO_POSITION;
}

// ---- Zones ----

u64 map_nwy_zone_to_starting_lba(const unit_config& layout, u32 zone)
{
    return u64{zone % 256} << zone_shift(layout);
}

void init_nwy_zone(unit_config& layout)
{
    u16 mask = 0;
    if (layout.logical_blocks != 0) {
        const u64 last_zone = (layout.logical_blocks - 1) >> zone_shift(layout);
        mask = last_zone + 1 >= ZONE_COUNT ? 0xFFFF : static_cast<u16>((1U << (last_zone + 1)) - 1);
    }
    set_no_access_yet_zones(layout, mask);
    set_no_write_yet_zones(layout, mask);
}

// ---- The unit of a drive block ----

unit_config* rows_being_moved()
{
    return reinterpret_cast<unit_config*>(~uintptr_t{0});
}

namespace {

bool in_data_area(const unit_config& layout, u64 block)
{
    return block >= layout.drive_offset && block - layout.drive_offset < layout.blocks_per_drive;
}

// The drive-block bounds of the expansion's window in this layout.
struct moving_rows {
    u64 low;
    u64 high;
};

moving_rows window_on_drive(const unit_config& layout)
{
    const u64 row_blocks = u64{layout.num_parity_groups} * layout.blocks_per_row;
    const u64 strip = layout.distribution_factor;
    return {layout.drive_offset + strip * (xp.window_start / row_blocks),
            layout.drive_offset + strip * ((xp.window_end + 1) / row_blocks)};
}

// Null when the block is on neither side of the window in this layout.
unit_config* owner_by_window(unit_config& layout, u64 block, bool old_layout)
{
    if (!in_data_area(layout, block))
        return nullptr;
    const moving_rows rows = window_on_drive(layout);
    if (block >= rows.low && block < rows.high)
        return rows_being_moved();
    const bool old_owns_low_side = xp.direction == 0;
    const bool low_side = block < rows.low;
    const bool owned = old_layout ? low_side == old_owns_low_side : low_side != old_owns_low_side;
    if (!owned)
        return nullptr;
    return &layout;
}

} // namespace

unit_config* map_physical_block_to_logical_unit_during_expand(u32 drive, u64 block, u8 unit)
{
    unit_config& old_layout = pre_expansion_layout(unit);
    unit_config& new_layout = current_layout(unit);
    if (!IoPathVars.expand_running || xp.unit != unit)
        return serves(old_layout, drive) && in_data_area(old_layout, block) ? &old_layout : nullptr;

    if (serves(old_layout, drive)) {
        if (unit_config* owner = owner_by_window(old_layout, block, true))
            return owner;
    }
    if (serves(new_layout, drive)) {
        if (unit_config* owner = owner_by_window(new_layout, block, false))
            return owner;
    }
    return nullptr;
}

unit_config* map_physical_block_to_logical_unit(u32 drive, u64 block, u8& unit)
{
    if (global_ris == nullptr)
        return nullptr;
    for (u8 candidate = 0; candidate < MAX_UNITS; candidate++) {
        unit_config& layout = current_layout(candidate);
        if (!in_use(layout))
            continue;
        const bool expanding = expand_pending(candidate);
        if (!serves(layout, drive) && !(expanding && serves(pre_expansion_layout(candidate), drive)))
            continue;
        unit_config* owner = nullptr;
        if (expanding)
            owner = map_physical_block_to_logical_unit_during_expand(drive, block, candidate);
        else if (in_data_area(layout, block))
            owner = &layout;
        if (owner != nullptr) {
            unit = candidate;
            return owner;
        }
    }
    return nullptr;
}

// ---- Member order by box ----

namespace {

constexpr u32 BOX_SLOTS = 17; // boxes 0 to 15, and one for drives of no known box
constexpr u32 UNKNOWN_BOX_SLOT = 16;

struct boxes_of_members {
    u8 drives[BOX_SLOTS][MAX_DRIVES];
    u8 count[BOX_SLOTS];
};

u32 box_slot(u8 drive)
{
    const u8 box = drive < MAX_DRIVES ? drive_params[drive].box_index : NO_BOX;
    return box < UNKNOWN_BOX_SLOT ? box : UNKNOWN_BOX_SLOT;
}

// The fullest box loses to any smaller one; the unknown box wins only when strictly smaller. BOX_SLOTS: none left.
u32 smallest_box(const boxes_of_members& boxes)
{
    u32 best = BOX_SLOTS;
    for (u32 box = 0; box < UNKNOWN_BOX_SLOT; box++) {
        if (boxes.count[box] != 0 && (best == BOX_SLOTS || boxes.count[box] < boxes.count[best]))
            best = box;
    }
    const u8 unknown = boxes.count[UNKNOWN_BOX_SLOT];
    if (unknown != 0 && (best == BOX_SLOTS || unknown < boxes.count[best]))
        best = UNKNOWN_BOX_SLOT;
    return best;
}

// Deals the list into the groups in turn, so that each box's drives spread over every group.
void deal_into_groups(unit_config& layout, const u8* list)
{
    const u32 groups = layout.num_parity_groups;
    for (u32 group = 0; group < groups; group++) {
        for (u32 i = 0; i < layout.drives_per_group; i++) {
            const u32 from = group + i * groups;
            const u32 to = group * layout.drives_per_group + i;
            if (from < MAX_DRIVES && to < MAX_DRIVES)
                layout.drive_list[to] = list[from];
        }
    }
}

} // namespace

void reorder_drive_map(unit_config& layout)
{
    const u32 members = min<u32>(layout.physical_drive_count, MAX_DRIVES);
    if (members == 0)
        return;
    auto* boxes = static_cast<boxes_of_members*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, sizeof(boxes_of_members)));
    vmk_Memset(boxes, 0, sizeof(boxes_of_members));

    u32 boxes_used = 0;
    for (u32 position = 0; position < members; position++) {
        const u8 drive = layout.drive_list[position];
        const u32 slot = box_slot(drive);
        if (boxes->count[slot] == 0)
            boxes_used++;
        boxes->drives[slot][boxes->count[slot]++] = drive;
    }

    u8 list[MAX_DRIVES] = {};
    u32 listed = 0;
    u32 first_box_drives = 0;
    for (u32 left = boxes_used; left > 0; left--) {
        const u32 box = smallest_box(*boxes);
        if (box == BOX_SLOTS) {
            sob_error("reorder_drive_map encountered empty box.  Using default map.\n");
            __mem_free(MEM_LPRAM, boxes);
            return;
        }
        if (left == boxes_used)
            first_box_drives = boxes->count[box];
        for (u32 i = 0; i < boxes->count[box]; i++)
            list[listed++] = boxes->drives[box][i];
        boxes->count[box] = 0;
    }
    __mem_free(MEM_LPRAM, boxes);
    vmk_Memcpy(layout.drive_list, list, sizeof(list));

    if (layout.data_dist_mode != DIST_PARITY_GROUPS)
        return;
    const u32 groups = layout.num_parity_groups;
    const bool box_fits_redundancy = groups != 0 && first_box_drives <= u32{layout.parity_drives_per_group} * groups;
    const bool many_groups = groups >= 2 && boxes_used != 0 && groups > members / boxes_used / 2;
    if (box_fits_redundancy || many_groups)
        deal_into_groups(layout, list);
}

// ---- Requests ----

u32 get_block_count(const physical_request& request)
{
    switch (request.cdb_length) {
    case sizeof(rw6_cdb):
        return view_as<rw6_cdb>(request.cdb).count;
    case sizeof(rw10_cdb):
        return view_as<rw10_cdb>(request.cdb).count.get();
    case sizeof(rw12_cdb):
        return view_as<rw12_cdb>(request.cdb).count.get();
    case sizeof(rw16_cdb):
        return view_as<rw16_cdb>(request.cdb).count.get();
    default:
        return 0;
    }
}

// ---- The console's reverse lookup ----

void print_pba_to_lba(u32 drive, u64 block)
{
    UART_Print("\tD%03u LBA 0x%llX ", drive, static_cast<unsigned long long>(block));
    const u8 unit = drive < MAX_DRIVES ? ris_get_volume_id(static_cast<u8>(drive), block) : NO_UNIT;
    if (unit >= MAX_UNITS) {
        UART_Print("not mapped to any volume\n");
        return;
    }
    const unit_config& layout = current_layout(unit);
    const u32 position = drive_from_physical_drive(drive, layout);
    if (layout.physical_drive_count == 0 || position == NO_POSITION) {
        UART_Print("invalid physical drive\n");
        return;
    }
    const auto reverse = layout.ft_mode < FT_MODE_COUNT ? raid_api[layout.ft_mode].pba_to_lba : nullptr;
    if (reverse == nullptr) {
        UART_Print("reverse lookup is not supported in RAID-%s\n", raid_level_ascii(layout));
        return;
    }
    u64 logical = 0;
    if (!reverse(layout, position, block, logical))
        UART_Print("not mapped to any logical drive LBAs\n");
    else
        UART_Print("= U%02u LBA 0x%llX\n", unit, static_cast<unsigned long long>(logical));
}
