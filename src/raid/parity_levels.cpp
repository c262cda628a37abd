// The rows of RAID 4 and RAID 5, and their small operations: the ranges a logical range puts on each member, and
// whether a unit can lose a drive.
#include "os/atomic.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/parity_geometry.h"
#include "raid/raid_api.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "util/bits.h"

namespace {

raid_operations raid_4_api;
raid_operations raid_5_api;

// Both levels can share one table because get_parity_drive_index tells them apart by the layout's
// ft_mode. The null pba_to_lba must not be called.
constexpr raid_operations parity_row = {
    .no_req_mapper = no_req_parity_mapper,
    .request_mapper = parity_mapper,
    .unit_state = unit_state_parity,
    .regen_logical_request = regen_request_parity,
    .regen_sector = regen_sector_parity,
    .rebuild_init = rebuild_init_parity,
    .rebuild_iteration = rebuild_iteration_parity,
    .surface_iteration = surface_iteration_parity,
    .drive_redundancy = drive_redundancy_parity,
    .pba_to_lba = nullptr,
};

// A member also counts as usable when the drive that stands in for it in the replacement map is
// OK. The states are read without the lock, so the answer may be outdated by the time it is used.
bool member_usable(const unit_config& layout, u8 member)
{
    return drive_state_unlocked(layout, member) == DRIVE_OK ||
           drive_state_unlocked(layout, read_unlocked(layout.replacement_map[member])) == DRIVE_OK;
}

// Adds a drive's part: its start at the first touch, its count each time.
void add_range(drive_ranges& ranges, u8 drive, u64 start, u32 count)
{
    // A count of 0 marks a drive as untouched, so the ranges must start out zeroed.
    if (ranges.count[drive] == 0)
        ranges.start[drive] = start;
    ranges.count[drive] += count;
}

} // namespace

void init_raid_4(raid_operations& row)
{
    raid_4_api = parity_row;
    row = raid_4_api;
}

void init_raid_5(raid_operations& row)
{
    raid_5_api = parity_row;
    row = raid_5_api;
}

drive_ranges* no_req_parity_mapper(const unit_config& layout, u64 block, u32 count)
{
    auto* ranges = mem_alloc_zeroed<drive_ranges>(MEM_LPRAM, MEM_WAIT);
    const parity_geometry geometry = parity_geometry_of(layout);
    const u32 parity_strips = geometry.rotation_drives - geometry.data_strips;

    parity_cursor at = locate(geometry, block);
    u32 remaining = count;
    bool parity_touched[MAX_DRIVES] = {};
    while (remaining != 0) {
        const u8* group_members = layout.drive_list + at.first_member;
        // Each piece stays within one strip, so it has exactly one data member. A count of 0 never
        // gets here and leaves the ranges zeroed.
        const u32 piece = min(geometry.strip - at.offset, remaining);

        add_range(*ranges, layout.drive_list[at.data_member()], at.drive_start + at.offset, piece);
        for (u32 p = 0; p < parity_strips; p++) {
            const u8 drive = group_members[next_parity_drive_index(geometry, at.parity_index, p)];
            if (!parity_touched[drive]) {
                parity_touched[drive] = true;
                add_range(*ranges, drive, at.drive_start + at.offset, piece);
            } else {
                // Touched again: the parity covers this row's whole strip, and what it held before.
                const u64 start = min(ranges->start[drive], at.drive_start);
                // With strips of 128 and a data area at 0, 60 blocks from block 100 put 28 blocks
                // at 100 on the first data member and 32 at 0 on the second. The parity first gets
                // 28 at 100, and the second touch widens that to the whole strip, 128 at 0.
                ranges->start[drive] = start;
                ranges->count[drive] = static_cast<u32>(at.drive_start + geometry.strip - start);
            }
        }

        remaining -= piece;
        at = next_strip(geometry, at);
    }
    return ranges;
}

bool drive_redundancy_parity(u32 drive, const unit_config& layout)
{
    // A drive outside the parity groups takes nothing from the unit.
    const u8 group = map_drive_to_parity_group(drive, layout);
    if (group == NO_PARITY_GROUP)
        return true;
    u32 lost = 0;
    for (u32 i = 0; i < layout.drives_per_group; i++) {
        const u8 member = layout.drive_list[group * layout.drives_per_group + i];
        // The negation of member_usable. The drive asked about is counted like the other members
        // of its group.
        if (drive_state_unlocked(layout, member) != DRIVE_OK &&
            drive_state_unlocked(layout, read_unlocked(layout.replacement_map[member])) != DRIVE_OK) {
            // One parity strip must be left over for the drive itself, so with one parity drive
            // per group a single lost member already gives false, and with two the second does.
            if (++lost >= layout.parity_drives_per_group)
                return false;
        }
    }
    return true;
}

// Only data members are examined, so the state of the parity is left to the caller. whole_row_read
// gives up its single pass over the row when this finds no lone member.
u8 one_unreadable_data_drive(const unit_config& layout, const u8* group_members, u32 parity_index)
{
    u8 found = NOT_IN_ROW_ROLE;
    for (u32 k = 0; k < layout.primary_drive_count; k++) {
        if (member_usable(layout, group_members[data_drive_index(layout, k, parity_index)]))
            continue;
        if (found != NOT_IN_ROW_ROLE)
            return NOT_IN_ROW_ROLE;
        found = static_cast<u8>(k);
    }
    return found;
}

u32 calc_lreq_block_count_on_drive(const unit_config& layout, u32 row_offset, u32 count, u32 k)
{
    const u32 strip = layout.distribution_factor;
    const u32 first = k * strip;
    const u32 end = first + strip;
    // The range is cut at the end of the group row; what lies beyond belongs to the next one.
    const u32 range_end = min(row_offset + count, layout.blocks_per_row);
    const u32 from = max(first, row_offset);
    const u32 to = min(end, range_end);
    // With strips of 128, 200 blocks from row offset 100 give 28, 128 and 44 on positions 0, 1 and
    // 2. The comparison keeps the unsigned difference from wrapping for a strip outside the range;
    // plan_write ends its loop at the first 0.
    return to > from ? to - from : 0;
}
