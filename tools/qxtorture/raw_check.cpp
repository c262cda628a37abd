// Checks the raw drive images of a volume: every copy and every parity block against the data it protects.
#include "tools/qxtorture/raw_check.h"

#include <algorithm>
#include <cstring>

namespace torture {
namespace {

std::string where(const RawLayout& layout, u32 position, u64 block)
{
    return "drive " + layout.members[position]->name() + " block " + std::to_string(block);
}

} // namespace

bool has_parity(u16 ft_mode)
{
    return ft_mode == FT_RAID4 || ft_mode == FT_RAID5 || ft_mode == FT_RAID51;
}

RawLayout raw_layout(const config_buffer& config, const std::function<sim::Disk*(u32 drive)>& drive)
{
    RawLayout layout;
    layout.ft_mode = config.ft_mode;
    layout.direct = config.data_dist_mode == DIST_DIRECT;
    for (u32 place = 0; place < config.drv_cnt_unit && place < MAX_DRIVES; place++)
        layout.members.push_back(drive(config.drive_list[place]));
    layout.offset = config.offset_to_data_u64;
    layout.blocks_per_drive = config.blocks_per_drive;
    layout.strip = layout.direct ? 0 : u32{config.strip_size};
    layout.volume_blocks = config.blocks_u64;
    layout.parity_dist_mode = config.parity_dist_mode;
    layout.parity_shift = config.parity_shift_factor;
    return layout;
}

u32 copies(const RawLayout& layout)
{
    switch (layout.ft_mode) {
    case FT_RAID1:
    case FT_RAID51:
        return 2;
    case FT_N_WAY_MIRROR:
        return 3;
    default:
        return 1;
    }
}

u32 copy_drives(const RawLayout& layout)
{
    return static_cast<u32>(layout.members.size()) / copies(layout);
}

RawPlace place_of(const RawLayout& layout, u64 volume_block)
{
    const u32 drives = copy_drives(layout);
    if (layout.direct)
        return {0, layout.offset + volume_block};
    const u32 data = has_parity(layout.ft_mode) ? drives - 1 : drives;
    const u64 row_blocks = u64{layout.strip} * data;
    const u64 row = volume_block / row_blocks;
    const u64 in_row = volume_block % row_blocks;
    // The position of a data strip is not needed for the parity check, only its row and its offset in the strip; for
    // RAID 0 and the mirrors the strips lie in the order of the drive list.
    return {static_cast<u32>(in_row / layout.strip), layout.offset + row * layout.strip + in_row % layout.strip};
}

std::optional<std::string> check_raw(const RawLayout& layout, const std::function<bool(u64 volume_block)>& checked)
{
    if (std::ranges::count(layout.members, nullptr) > 0)
        return "a member is not in its bay";
    const u32 drives = copy_drives(layout);
    const u32 count = copies(layout);
    const bool parity = has_parity(layout.ft_mode);
    if (count == 1 && !parity)
        return std::nullopt;

    // The member blocks to check, by row offset for parity (position 0 stands for the row), by place for the copies.
    std::vector<std::pair<u32, u64>> wanted;
    for (u64 block = 0; block < layout.volume_blocks; block++) {
        if (!checked(block))
            continue;
        const RawPlace place = place_of(layout, block);
        wanted.emplace_back(parity ? 0 : place.position, place.block);
    }
    std::ranges::sort(wanted);
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    for (const auto& [position, block] : wanted) {
        if (parity) {
            u8 sum[sim::BLOCK_SIZE] = {};
            for (u32 member = 0; member < drives; member++) {
                const std::span<const u8> bytes = layout.members[member]->raw(block, 1);
                for (u32 at = 0; at < sim::BLOCK_SIZE; at++)
                    sum[at] ^= bytes[at];
            }
            if (std::ranges::any_of(sum, [](u8 byte) { return byte != 0; }))
                return "the parity of the row at block " + std::to_string(block) + " of the first copy is wrong";
        }
        const u32 first = parity ? 0 : position;
        const u32 last_position = parity ? drives : position + 1;
        for (u32 at = first; at < last_position; at++) {
            const std::span<const u8> bytes = layout.members[at]->raw(block, 1);
            for (u32 copy = 1; copy < count; copy++) {
                const u32 twin = at + copy * drives;
                if (!std::ranges::equal(bytes, layout.members[twin]->raw(block, 1)))
                    return where(layout, at, block) + " and its copy on " + where(layout, twin, block) + " differ";
            }
        }
    }
    return std::nullopt;
}

} // namespace torture
