// The arithmetic of the striping levels, apart from any drive: how a range splits over the members, which unit and
// logical block a drive block holds, the zones, the order of members by box, and the state of a RAID 0 unit.
#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "bmic/command_table.h"
#include "core/drive_params.h"
#include "core/stripe_lock.h"
#include "os/section.h"
#include "raid/geometry.h"
#include "raid/mapped_request.h"
#include "raid/mirror.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace test {
namespace {

unit_config striped(u8 ft_mode, std::vector<u8> members, u8 data_drives, u16 strip, u64 drive_offset = 0)
{
    unit_config layout = {};
    layout.volume_state = VOLUME_OK;
    layout.data_dist_mode = DIST_STRIPED;
    layout.ft_mode = ft_mode;
    layout.physical_drive_count = static_cast<u8>(members.size());
    layout.primary_drive_count = data_drives;
    layout.mirror_copies = static_cast<u8>(members.size() / data_drives);
    std::copy(members.begin(), members.end(), layout.drive_list);
    for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
        layout.replacement_map[drive] = static_cast<u8>(drive);
    layout.distribution_factor = strip;
    layout.num_parity_groups = 1;
    layout.drives_per_group = layout.physical_drive_count;
    layout.blocks_per_row = u32{strip} * data_drives;
    layout.drive_offset = drive_offset;
    layout.blocks_per_drive = 1 << 20;
    layout.logical_blocks = layout.blocks_per_drive * data_drives;
    layout.strip_skip_bytes = u32{strip} * 512 * (data_drives - 1U);
    return layout;
}

struct entry_seen {
    u32 drive;
    u64 block;
    u32 count;
    u32 sg_offset;
    u32 initial;

    bool operator==(const entry_seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const entry_seen& e)
{
    return out << "{D" << e.drive << " @" << e.block << " x" << e.count << " sg " << e.sg_offset << " first "
               << e.initial << "}";
}

TEST(StripingMapping, ARangeSplitsIntoOneContiguousRangeForEachMember)
{
    struct row {
        u64 block;
        u32 count;
        bool one_stripe;
        std::vector<entry_seen> entries;
    };
    const unit_config layout = striped(FT_RAID0, {0, 1, 2}, 3, 128);
    const row rows[] = {
        // Two members, within one row.
        {100, 64, true, {{0, 100, 28, 0, 28}, {1, 0, 36, 28, 128}}},
        // Strips to members 0, 1, 2, 0, 1, 2, 0 and 104 blocks to member 1; each range contiguous on its drive.
        {0, 1000, false, {{0, 0, 384, 0, 128}, {1, 0, 360, 128, 128}, {2, 0, 256, 256, 128}}},
        // Inside one strip; a whole strip; the last strip of a row and the first of the next.
        {130, 10, true, {{1, 2, 10, 0, 10}}},
        {256, 128, true, {{2, 0, 128, 0, 128}}},
        {380, 8, false, {{2, 124, 4, 0, 4}, {0, 128, 4, 4, 128}}},
    };
    for (const row& r : rows) {
        mapped_request mapped = {};
        map_logical_request(mapped, r.block, r.count, 0, layout);
        std::vector<entry_seen> seen;
        for (u32 i = 0; i < mapped.drive_count; i++) {
            const mapped_entry& e = mapped.entries[i];
            seen.push_back({e.drive, e.block, e.block_count, e.sg_offset, e.initial_strip});
        }
        EXPECT_EQ(seen, r.entries) << r.block << "+" << r.count;
        EXPECT_EQ(mapped.one_stripe, r.one_stripe) << r.block << "+" << r.count;
    }

    // With one data drive everything is one range.
    mapped_request single = {};
    map_logical_request(single, 5, 1000, 7, striped(FT_RAID1, {4, 5}, 1, 16));
    ASSERT_EQ(single.drive_count, 1U);
    EXPECT_EQ((entry_seen{single.entries[0].drive, single.entries[0].block, single.entries[0].block_count,
                          single.entries[0].sg_offset, single.entries[0].initial_strip}),
              (entry_seen{0, 5, 1000, 7, 1000}));
}

class StripingInKernel : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, StripingInKernel, testing::Values(Schedule{}));

TEST_P(StripingInKernel, TheRangesOfEachDriveWithoutARequest)
{
    in_kernel([] {
        start_memory_pools();
        // RAID 1+0: members 0 and 1 are copied on 2 and 3.
        const unit_config layout = striped(FT_RAID1, {7, 3, 5, 6}, 2, 128, 1000);
        drive_ranges* ranges = no_req_multiblock_mapper(layout, 100, 1000);
        EXPECT_EQ(ranges->start[7], 1100U);
        EXPECT_EQ(ranges->count[7], 28U + 3 * 128 + 76);
        EXPECT_EQ(ranges->start[3], 1000U);
        EXPECT_EQ(ranges->count[3], 4U * 128);
        EXPECT_EQ(ranges->start[5], ranges->start[7]);
        EXPECT_EQ(ranges->count[5], ranges->count[7]);
        EXPECT_EQ(ranges->start[6], ranges->start[3]);
        EXPECT_EQ(ranges->count[6], ranges->count[3]);
        EXPECT_EQ(ranges->count[0], 0U);
        __mem_free(MEM_LPRAM, ranges);
    });
}

TEST(StripingMapping, ADriveBlockGivesBackItsLogicalBlock)
{
    // Data areas that do not start on a strip boundary, and rows of one and of several strips.
    const unit_config layouts[] = {
        striped(FT_RAID0, {3, 1, 4}, 3, 128, 1000),
        striped(FT_RAID0, {2}, 1, 8, 13),
        striped(FT_RAID1, {0, 1, 2, 3}, 2, 16, 70),
        striped(FT_N_WAY_MIRROR, {0, 1, 2}, 1, 32, 5),
    };
    for (const unit_config& layout : layouts) {
        raid_operations row = {};
        (layout.ft_mode == FT_RAID0 ? init_raid_0 : init_raid_1)(row);
        const u32 strip = layout.distribution_factor;
        const u32 data = layout.primary_drive_count;
        for (u64 lba = 0; lba < 20 * u64{strip} * data; lba += 7) {
            // Where the block lies, from the definition of a stripe row.
            const u32 position = static_cast<u32>(lba % (u64{strip} * data) / strip);
            const u64 on_drive = layout.drive_offset + lba / (u64{strip} * data) * strip + lba % strip;
            for (u32 copy = position; copy < layout.physical_drive_count; copy += data) {
                u64 found = ~u64{0};
                EXPECT_TRUE(row.pba_to_lba(layout, copy, on_drive, found));
                EXPECT_EQ(found, lba) << "level " << u32{layout.ft_mode} << " position " << copy << " block "
                                      << on_drive;
            }
        }
    }
}

TEST(StripingMapping, RowsAndMembersOfADriveBlock)
{
    unit_config layout = striped(FT_RAID0, {3, 1, 4}, 3, 128, 1000);
    EXPECT_EQ(map_physical_block_to_stripe_logical_block(999, layout), ~u64{0});
    EXPECT_EQ(map_physical_block_to_stripe_logical_block(1000 + 127, layout), 0U);
    EXPECT_EQ(map_physical_block_to_stripe_logical_block(1000 + 128 * 5 + 3, layout), 5U * 384);
    EXPECT_EQ(map_stripe_logical_block_to_physical_block(5 * 384 + 200, layout), 1000U + 5 * 128);

    layout.replacement_map[1] = 9; // drive 9 holds member 1's data
    EXPECT_EQ(drive_from_physical_drive(4, layout), 2U);
    EXPECT_EQ(drive_from_physical_drive(9, layout), 1U);
    EXPECT_EQ(drive_from_physical_drive(1, layout), 1U);
    EXPECT_EQ(drive_from_physical_drive(0, layout), NO_POSITION);
}

TEST(StripingMapping, ZonesOfANewUnit)
{
    unit_config layout = {};
    const std::pair<u64, u16> rows[] = {{1000, 0xFFFF}, {600, 0x3FF}, {1, 0x1}, {16, 0xFF}, {0, 0}};
    for (const auto& [blocks, mask] : rows) {
        layout.logical_blocks = blocks;
        init_nwy_zone(layout);
        EXPECT_EQ(layout.no_acc_yet_zones, mask) << blocks;
        EXPECT_EQ(layout.no_write_yet_zones, mask) << blocks;
    }
    layout.logical_blocks = 1000;
    EXPECT_EQ(map_nwy_zone_to_starting_lba(layout, 3), 192U);
    EXPECT_EQ(map_nwy_zone_to_starting_lba(layout, 259), 192U);
}

TEST(StripingMapping, TransferLengthOfEachCdbLength)
{
    physical_request request = {};
    const u8 cdb[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::copy(std::begin(cdb), std::end(cdb), request.cdb);
    const std::pair<u8, u32> rows[] = {{6, 4}, {10, 0x0708}, {12, 0x06070809}, {16, 0x0A0B0C0D}, {8, 0}, {0, 0}};
    for (const auto& [length, count] : rows) {
        request.cdb_length = length;
        EXPECT_EQ(get_block_count(request), count) << u32{length};
    }
}

TEST_P(StripingInKernel, MembersOrderedBoxByBoxSmallestFirst)
{
    in_kernel([] {
        scripted::start(8);
        struct row {
            std::vector<std::pair<u8, u8>> drives; // drive and its box
            std::vector<u8> order;
        };
        const row rows[] = {
            // Boxes of 3 and 5 and 4 drives of no known box: the box of 3, the unknown ones, the box of 5.
            {{{0, 1},
              {1, 1},
              {2, 1},
              {3, 1},
              {4, 1},
              {5, 2},
              {6, 2},
              {7, 2},
              {8, NO_BOX},
              {9, NO_BOX},
              {10, NO_BOX},
              {11, NO_BOX}},
             {5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4}},
            // Two of no known box against a box of 2: the box wins the tie.
            {{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, NO_BOX}, {6, 0}, {7, NO_BOX}, {8, 0}},
             {6, 8, 5, 7, 0, 1, 2, 3, 4}},
        };
        for (const row& r : rows) {
            unit_config layout = {};
            layout.data_dist_mode = DIST_STRIPED;
            layout.physical_drive_count = static_cast<u8>(r.drives.size());
            for (u32 i = 0; i < r.drives.size(); i++) {
                layout.drive_list[i] = r.drives[i].first;
                drive_params[r.drives[i].first].box_index = r.drives[i].second;
            }
            reorder_drive_map(layout);
            EXPECT_EQ(std::vector<u8>(layout.drive_list, layout.drive_list + r.order.size()), r.order);
        }

        // Over several groups, each box's drives are dealt out to every group.
        unit_config grouped = {};
        grouped.data_dist_mode = DIST_PARITY_GROUPS;
        grouped.physical_drive_count = 6;
        grouped.num_parity_groups = 2;
        grouped.drives_per_group = 3;
        grouped.parity_drives_per_group = 1;
        const u8 boxes[] = {0, 0, 1, 1, 2, 2};
        for (u8 drive = 0; drive < 6; drive++) {
            grouped.drive_list[drive] = drive;
            drive_params[drive].box_index = boxes[drive];
        }
        reorder_drive_map(grouped);
        EXPECT_EQ(std::vector<u8>(grouped.drive_list, grouped.drive_list + 6), (std::vector<u8>{0, 2, 4, 1, 3, 5}));
    });
}

TEST_P(StripingInKernel, TheUnitThatOwnsADriveBlock)
{
    static std::unique_ptr<ris_image> image;
    image = std::make_unique<ris_image>();
    in_kernel([] {
        global_ris = image.get();
        // Two units on one array, the second's area right after the first's.
        current_layout(0) = striped(FT_RAID0, {1, 2}, 2, 16, 100);
        current_layout(0).blocks_per_drive = 1000;
        current_layout(1) = striped(FT_RAID1, {1, 2}, 1, 16, 1100);
        current_layout(1).blocks_per_drive = 500;
        u8 unit = NO_UNIT;
        EXPECT_EQ(map_physical_block_to_logical_unit(1, 99, unit), nullptr);
        EXPECT_EQ(map_physical_block_to_logical_unit(2, 100, unit), &current_layout(0));
        EXPECT_EQ(unit, 0);
        EXPECT_EQ(map_physical_block_to_logical_unit(1, 1099, unit), &current_layout(0));
        EXPECT_EQ(map_physical_block_to_logical_unit(1, 1100, unit), &current_layout(1));
        EXPECT_EQ(unit, 1);
        EXPECT_EQ(map_physical_block_to_logical_unit(2, 1599, unit), &current_layout(1));
        EXPECT_EQ(map_physical_block_to_logical_unit(2, 1600, unit), nullptr);
        EXPECT_EQ(map_physical_block_to_logical_unit(3, 200, unit), nullptr);

        // Unit 1 expands onto drive 3, working upwards: rows below the window are in the new layout already, those
        // above it still in the old one, and those in it belong to neither.
        unit_config& old_layout = pre_expansion_layout(1);
        old_layout = current_layout(1);
        current_layout(1) = striped(FT_RAID1, {1, 2, 3, 4}, 2, 16, 1100);
        current_layout(1).blocks_per_drive = 500;
        ris_expansion_queue& queue = global_ris->array_config.expand_stuff;
        queue.expand_queue_length = 1;
        queue.expand_queue_units[0] = 1;
        IoPathVars.expand_running = true;
        xp = {.unit = 1, .direction = 1, .window_start = 64, .window_end = 95};
        // In the new layout the window is row 2 (32 blocks a row), drive blocks 1132 to 1147.
        EXPECT_EQ(map_physical_block_to_logical_unit(3, 1131, unit), &current_layout(1));
        EXPECT_EQ(map_physical_block_to_logical_unit(3, 1147, unit), rows_being_moved());
        EXPECT_EQ(map_physical_block_to_logical_unit(3, 1148, unit), nullptr);
        // In the old one (16 blocks a row) the window is rows 4 and 5, drive blocks 1164 to 1195.
        EXPECT_EQ(map_physical_block_to_logical_unit(1, 1200, unit), &old_layout);
        EXPECT_EQ(map_physical_block_to_logical_unit(1, 1170, unit), rows_being_moved());
        EXPECT_EQ(map_physical_block_to_logical_unit(1, 1110, unit), &current_layout(1));
        IoPathVars.expand_running = false;
        global_ris = nullptr;
    });
}

TEST_P(StripingInKernel, Raid0StateOfItsMembers)
{
    in_kernel([] {
        scripted::start(8);
        raid_operations row = {};
        init_raid_0(row);
        struct case_row {
            const char* what;
            u8 member_state;
            u8 replacement; // of member 1; 1 for none
            u8 replacement_state;
            bool predictive;
            u8 state;
            bool changed;
        };
        const case_row rows[] = {
            {"all OK", DRIVE_OK, 1, DRIVE_OK, false, VOLUME_OK, false},
            {"a member failed", DRIVE_FAILED, 1, DRIVE_OK, false, VOLUME_FAILED, false},
            {"a member to rebuild with nothing to rebuild from", DRIVE_REBUILDING, 1, DRIVE_OK, false, VOLUME_OK, true},
            {"a predictive-failure copy to a spare", DRIVE_OK, 6, DRIVE_REBUILDING, true, VOLUME_NEEDS_PS_REBUILD,
             false},
            {"a spare filled without a predictive failure", DRIVE_OK, 6, DRIVE_REBUILDING, false, VOLUME_FAILED, false},
            {"a member rebuilt from its spare", DRIVE_REBUILDING, 6, DRIVE_OK, false, VOLUME_NEEDS_PS_REBUILD, false},
        };
        for (const case_row& r : rows) {
            unit_config layout = striped(FT_RAID0, {0, 1, 2}, 3, 16);
            layout.unit_drive_state[1] = r.member_state;
            layout.replacement_map[1] = r.replacement;
            layout.unit_drive_state[r.replacement] = r.replacement == 1 ? r.member_state : r.replacement_state;
            drive_params[1].predictive_failure_logged = r.predictive;
            bool changed = !r.changed;
            EXPECT_EQ(row.unit_state(layout, changed), r.state) << r.what;
            EXPECT_EQ(changed, r.changed) << r.what;
            if (r.changed) {
                EXPECT_EQ(layout.unit_drive_state[1], DRIVE_OK) << r.what;
                EXPECT_TRUE(layout.media_exchange_map.has(1)) << r.what;
            }
        }
        EXPECT_FALSE(row.drive_redundancy(0, striped(FT_RAID0, {0, 1}, 2, 16)));
    });
}

// GET_RAID_LAYOUT_MAP as the host reads it, byte by byte.
std::vector<u8> layout_map_of(u8 unit)
{
    std::vector<u8> reply(1024, 0xEE);
    listbuff envelope{};
    logical_request& request = alloc_logical_request();
    request.parent = &envelope;
    request.unit = unit;
    request.request_type = REQ_HOST_COMMAND;
    request.command = BMIC_GET_RAID_LAYOUT_MAP;
    request.sg_count = 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(reply.data());
    request.sg[0].length = static_cast<u32>(reply.size());
    EXPECT_EQ(execute_non_scsi_request(request), COMMAND_COMPLETE);
    free_logical_request(request);
    return reply;
}

u64 little_endian(const std::vector<u8>& bytes, size_t offset, size_t width)
{
    u64 value = 0;
    for (size_t i = width; i-- > 0;)
        value = value << 8 | bytes[offset + i];
    return value;
}

TEST_P(StripingInKernel, LayoutMapOfMirroredAndStripedUnits)
{
    static std::unique_ptr<ris_image> image;
    image = std::make_unique<ris_image>();
    in_kernel([] {
        scripted::start(8);
        for (u8 drive = 0; drive < 8; drive++)
            scripted::plan.at_discovery.push_back(scripted::drive_on_phy(drive, 0x10 + drive));
        scripted::discover();
        global_ris = image.get();
        for (u8 unit = 0; unit < MAX_UNITS; unit++)
            current_layout(unit).volume_state = VOLUME_UNUSED;
        current_layout(0) = striped(FT_RAID1, {3, 1, 4, 5}, 2, 128, 0x1'2345'6789);
        current_layout(0).replacement_map[1] = 6; // drive 6 holds member 1's data
        current_layout(0).blk_size_shift_factor = 3;
        current_layout(0).unit_encryption_flags = 3;
        current_layout(1) = striped(FT_RAID0, {7, 2, 0}, 3, 16);
        current_layout(2) = striped(FT_N_WAY_MIRROR, {2, 7, 0}, 1, 16);
        current_layout(3) = striped(FT_RAID0, {2}, 1, 16);
        current_layout(3).ft_mode = 7;
        // The parity of this one never moves on: each row of its map is the first.
        current_layout(5) = striped(FT_RAID5, {0, 1, 2}, 2, 16);
        current_layout(5).parity_drives_per_group = 1;
        current_layout(5).parity_shift_factor = 64;

        const std::vector<u8> mirror = layout_map_of(0);
        EXPECT_EQ(little_endian(mirror, 0, 4), 64U + 8 * 4);
        EXPECT_EQ(little_endian(mirror, 4, 4), 512U);
        EXPECT_EQ(little_endian(mirror, 8, 8), current_layout(0).logical_blocks);
        EXPECT_EQ(mirror[16], 3);
        EXPECT_EQ(little_endian(mirror, 18, 2), 128U);
        EXPECT_EQ(little_endian(mirror, 20, 8), 0x1'2345'6789U);
        EXPECT_EQ(little_endian(mirror, 28, 8), u64{1} << 20);
        EXPECT_EQ(little_endian(mirror, 36, 2), 2U); // data disks
        EXPECT_EQ(little_endian(mirror, 38, 2), 0U); // parity disks
        EXPECT_EQ(little_endian(mirror, 40, 2), 1U); // rows
        EXPECT_EQ(little_endian(mirror, 42, 2), 2U); // maps
        EXPECT_EQ(little_endian(mirror, 44, 2), 1U); // encryption: bit 0 only
        EXPECT_EQ(std::vector<u8>(mirror.begin() + 46, mirror.begin() + 64), std::vector<u8>(18, 0));
        const u32 handles[] = {0x13, 0x16, 0x14, 0x15};
        for (u32 i = 0; i < 4; i++) {
            EXPECT_EQ(little_endian(mirror, 64 + 8 * i, 4), handles[i]) << i;
            EXPECT_EQ(little_endian(mirror, 68 + 8 * i, 4), 0U) << i;
        }
        EXPECT_EQ(mirror[96], 0xEE); // the reply ends there

        const std::vector<u8> stripes = layout_map_of(1);
        EXPECT_EQ(little_endian(stripes, 0, 4), 64U + 8 * 3);
        EXPECT_EQ(little_endian(stripes, 36, 8), 3U | 0U << 16 | u64{1} << 32 | u64{1} << 48);
        EXPECT_EQ(little_endian(stripes, 64, 4), 0x17U);
        EXPECT_EQ(little_endian(stripes, 72, 4), 0x12U);
        EXPECT_EQ(little_endian(stripes, 80, 4), 0x10U);

        const std::vector<u8> copies = layout_map_of(2);
        EXPECT_EQ(little_endian(copies, 0, 4), 64U + 8 * 3);
        EXPECT_EQ(little_endian(copies, 42, 2), 3U); // one map a copy
        EXPECT_EQ(little_endian(copies, 80, 4), 0x10U);

        const std::vector<u8> fixed_parity = layout_map_of(5);
        EXPECT_EQ(little_endian(fixed_parity, 0, 4), 64U + 8 * 9);
        for (u32 i = 0; i < 9; i++)
            EXPECT_EQ(little_endian(fixed_parity, 64 + 8 * i, 4), 0x10U + i % 3) << i;

        // An unknown or unused unit, and a level with no layout to give: 64 zero bytes.
        for (const u8 unit : {u8{3}, u8{4}, u8{CONTROLLER_UNIT}}) {
            const std::vector<u8> empty = layout_map_of(unit);
            EXPECT_EQ(std::vector<u8>(empty.begin(), empty.begin() + 64), std::vector<u8>(64, 0)) << u32{unit};
            EXPECT_EQ(empty[64], 0xEE) << u32{unit};
        }
        global_ris = nullptr;
        EXPECT_EQ(layout_map_of(0)[0], 0);
    });
    EXPECT_TRUE(logged("FAILED: CISS get_raid_layout_map unsupported fault tolerance mode (7)"));
}

// The copy that serves a read, by load, by where the last reads went, and by the diagnostic options.
TEST_P(StripingInKernel, ReadBalancingBetweenCopies)
{
    in_kernel([] {
        scripted::start(8);
        unit_config mirror = striped(FT_RAID1, {0, 1}, 1, 16);
        const auto load = [](u32 drive0, u32 drive1) {
            pdd[0].queued = drive0;
            pdd[1].queued = drive1;
        };

        // Fresh history: every copy's last read ended at block 0, so a read there continues the last copy's.
        reset_mirror_read_history();
        EXPECT_EQ(hdd_load_balance(0, 0, 8, mirror), 1U);
        // A read that goes on where the previous one ended stays on its copy while that is at most 4 busier.
        load(0, 4);
        EXPECT_EQ(hdd_load_balance(0, 8, 8, mirror), 1U);
        load(0, 5);
        EXPECT_EQ(hdd_load_balance(0, 16, 8, mirror), 0U);
        // Otherwise the copy whose recent reads started nearest; on equal distance the earlier copy.
        reset_mirror_read_history();
        load(0, 0);
        EXPECT_EQ(hdd_load_balance(0, 6400, 8, mirror), 0U); // recent average of copy 0 now 200
        EXPECT_EQ(hdd_load_balance(0, 50, 8, mirror), 1U);   // copy 1 is at 0, nearer
        EXPECT_EQ(hdd_load_balance(0, 190, 8, mirror), 0U);
        // A copy more than one request busier than the least loaded is not considered for nearness.
        load(2, 0);
        EXPECT_EQ(hdd_load_balance(0, 6400, 8, mirror), 1U);

        // An idle solid-state copy counts as 8 against a rotating one.
        reset_mirror_read_history();
        drive_params[0].medium_rotation_rate = ROTATION_SOLID_STATE;
        load(0, 6);
        EXPECT_EQ(hdd_load_balance(0, 5000, 8, mirror), 1U);
        load(0, 9); // now the solid-state copy is the least loaded, and its recent reads the nearer
        EXPECT_EQ(hdd_load_balance(0, 10, 8, mirror), 0U);
        // The least-loaded copy, the earlier on a tie.
        EXPECT_EQ(ssd_load_balance(0, mirror), 0U);
        load(0, 8);
        EXPECT_EQ(ssd_load_balance(0, mirror), 0U);
        load(0, 7);
        EXPECT_EQ(ssd_load_balance(0, mirror), 1U);
        drive_params[0].medium_rotation_rate = 0;
        load(0, 0);

        // A failed copy is never chosen, unless the options allow it.
        mirror.unit_drive_state[1] = DRIVE_FAILED;
        reset_mirror_read_history();
        EXPECT_EQ(hdd_load_balance(0, 0, 8, mirror), 0U);
        EXPECT_EQ(ssd_load_balance(0, mirror), 0U);
        load(3, 0);
        EXPECT_EQ(hdd_load_balance(0, 5000, 8, mirror), 0U);
        IoPathVars.diags_options = DIAG_IGNORE_FAILED_MEMBERS;
        EXPECT_EQ(hdd_load_balance(0, 5000, 8, mirror), 1U);
        // Forced to the position asked for, or to its next copy when that can be read or the options allow it;
        // otherwise the policy decides. Where no copy qualifies, the position asked for is the answer.
        IoPathVars.diags_options = DIAG_READ_FIRST_COPY;
        EXPECT_EQ(hdd_load_balance(0, 5000, 8, mirror), 0U);
        IoPathVars.diags_options = DIAG_READ_SECOND_COPY;
        EXPECT_EQ(hdd_load_balance(0, 5000, 8, mirror), 0U);
        IoPathVars.diags_options = DIAG_READ_SECOND_COPY | DIAG_IGNORE_FAILED_MEMBERS;
        EXPECT_EQ(hdd_load_balance(0, 5000, 8, mirror), 1U);
        IoPathVars.diags_options = DIAG_READ_SECOND_COPY;
        EXPECT_EQ(hdd_load_balance(1, 5000, 8, mirror), 1U); // no next copy, and no copy of it readable
        IoPathVars.diags_options = 0;
        mirror.unit_drive_state[1] = DRIVE_OK;
        load(0, 0);

        // Solid-state mirrors take the copies in turn; with the other copy failed, the same one again.
        reset_mirror_read_history();
        std::vector<u32> turns;
        for (u32 i = 0; i < 4; i++)
            turns.push_back(rr_load_balance(0, mirror));
        EXPECT_EQ(turns, (std::vector<u32>{0, 1, 0, 1}));
        mirror.unit_drive_state[1] = DRIVE_FAILED;
        EXPECT_EQ(rr_load_balance(0, mirror), 0U);
        EXPECT_EQ(rr_load_balance(0, mirror), 0U);
    });
}

TEST(StripingMapping, MirrorPositionsAndRedundancy)
{
    unit_config layout = striped(FT_N_WAY_MIRROR, {4, 5, 6, 7, 0, 1}, 2, 16);
    u32 position = 1;
    EXPECT_TRUE(raid1_next_drive_in_mirror(position, layout));
    EXPECT_EQ(position, 3U);
    EXPECT_TRUE(raid1_next_drive_in_mirror(position, layout));
    EXPECT_FALSE(raid1_next_drive_in_mirror(position, layout));
    EXPECT_EQ(primary_drive_idx_to_nth_mirror_without_spare(1, 2, layout), 1);
    EXPECT_EQ(primary_drive_to_nth_mirror_without_spare(4, 1, layout), 6);
    EXPECT_EQ(primary_drive_to_nth_mirror_without_spare(6, 1, layout), 255);

    // Drive 5's data is also on 7 and on 1, until both are lost.
    EXPECT_TRUE(raid1_drive_redundancy(5, layout));
    layout.unit_drive_state[7] = DRIVE_FAILED;
    EXPECT_TRUE(raid1_drive_redundancy(5, layout));
    layout.unit_drive_state[1] = DRIVE_FAILED;
    EXPECT_FALSE(raid1_drive_redundancy(5, layout));
    layout.replacement_map[1] = 9; // a spare that holds member 1's data
    EXPECT_TRUE(raid1_drive_redundancy(5, layout));
    EXPECT_FALSE(raid1_drive_redundancy(3, layout)); // no member
}

} // namespace
} // namespace test
