// The locator of the parity levels, on its own: where a logical block of a RAID 4, 5, 50 or 5+1 unit lies, and the
// walk from strip to strip. Expected places are worked out by hand, and for whole units by laying the unit out here,
// row by row and strip by strip, as the textbook draws it.
#include "log/lockup.h"
#include "raid/geometry.h"
#include "raid/parity_geometry.h"
#include "wire/ris.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <vector>

// The object under test calls the lockup for a level without parity; here that ends the process with its report.
void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 /*detail*/)
{
    std::fprintf(stderr, "LOCKUP %s %s:%u code %u\n", function, file, line, code);
    std::abort();
}

namespace {

struct shape {
    u8 ft_mode;
    u32 strip;
    u32 data_strips;
    u32 groups = 1;
    u8 distribution = 0; // PDM_ bits
    u8 shift = 0;
    u64 offset = 0;
};

// The members of one group (or one copy, for RAID 5+1) over which the strips rotate.
u32 copy_drives(const shape& s)
{
    return s.data_strips + 1;
}

parity_geometry geometry_of(const shape& s)
{
    const u32 group_drives = s.ft_mode == FT_RAID51 ? 2 * copy_drives(s) : copy_drives(s);
    return parity_geometry{
        .ft_mode = s.ft_mode,
        .parity_dist_mode = s.distribution,
        .parity_shift_factor = s.shift,
        .strip = s.strip,
        .data_strips = s.data_strips,
        .drives_per_group = group_drives,
        .rotation_drives = copy_drives(s),
        .groups = s.groups,
        .row_blocks = s.strip * s.data_strips,
        .drive_offset = s.offset,
    };
}

// What a block's place is, as the test states it.
struct where {
    u64 group_row;
    u32 group;
    u64 row;
    u32 strip;
    u32 offset;
    u32 data_member;   // position in the drive list
    u32 parity_member; // likewise
    u64 drive_block;   // on the member
    u64 logical_start; // of the group row

    bool operator==(const where&) const = default;
};

std::ostream& operator<<(std::ostream& out, const where& w)
{
    return out << "{group row " << w.group_row << ", group " << w.group << ", row " << w.row << ", strip " << w.strip
               << ", offset " << w.offset << ", data member " << w.data_member << ", parity member " << w.parity_member
               << ", drive block " << w.drive_block << ", logical start " << w.logical_start << "}";
}

where seen(const parity_cursor& at)
{
    return {at.group_row,
            at.group,
            at.row,
            at.strip,
            at.offset,
            at.data_member(),
            at.parity_member(),
            at.drive_start + at.offset,
            at.logical_start};
}

// ---- Hand-worked places ----

struct hand_case {
    const char* what;
    shape s;
    u64 block;
    where expected;
};

const hand_case hand_cases[] = {
    // RAID 5 of 4 drives, strip 128, parity from the last member down: rows 0..4 have it at 3, 2, 1, 0, 3.
    {"raid5 first block", {FT_RAID5, 128, 3, 1, 0, 0, 64}, 0, {0, 0, 0, 0, 0, 0, 3, 64, 0}},
    {"raid5 row 1 strip 0", {FT_RAID5, 128, 3, 1, 0, 0, 64}, 500, {1, 0, 1, 0, 116, 0, 2, 192 + 116, 384}},
    {"raid5 row 2 skips parity", {FT_RAID5, 128, 3, 1, 0, 0, 64}, 1000, {2, 0, 2, 1, 104, 2, 1, 320 + 104, 768}},
    {"raid5 last block of row 3", {FT_RAID5, 128, 3, 1, 0, 0, 64}, 1535, {3, 0, 3, 2, 127, 3, 0, 448 + 127, 1152}},
    {"raid5 row 4 starts over", {FT_RAID5, 128, 3, 1, 0, 0, 64}, 1536, {4, 0, 4, 0, 0, 0, 3, 576, 1536}},
    // Data after the parity: row 1 (parity 2) holds its data at 3, 0, 1.
    {"raid5 data follows parity",
     {FT_RAID5, 128, 3, 1, PDM_DATA_FOLLOWS_PARITY},
     384 + 128 + 5,
     {1, 0, 1, 1, 5, 0, 2, 128 + 5, 384}},
    {"raid5 data follows parity, wrapped",
     {FT_RAID5, 128, 3, 1, PDM_DATA_FOLLOWS_PARITY},
     384 + 256,
     {1, 0, 1, 2, 0, 1, 2, 128, 384}},
    // Upward rotation moving on every 4 rows, strip 16 over 5 drives.
    {"raid5 up, shift 2, row 3",
     {FT_RAID5, 16, 4, 1, PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY, 2},
     255,
     {3, 0, 3, 3, 15, 4, 0, 48 + 15, 192}},
    {"raid5 up, shift 2, row 4",
     {FT_RAID5, 16, 4, 1, PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY, 2},
     256,
     {4, 0, 4, 0, 0, 2, 1, 64, 256}},
    {"raid5 up, shift 2, row 5",
     {FT_RAID5, 16, 4, 1, PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY, 2},
     360,
     {5, 0, 5, 2, 8, 4, 1, 80 + 8, 320}},
    // The smallest strip, and a large one far beyond 32 bits of blocks.
    {"raid5 strip 1", {FT_RAID5, 1, 2, 1, 0, 0, 7}, 5, {2, 0, 2, 1, 0, 2, 0, 9, 4}},
    {"raid5 strip 1024, far",
     {FT_RAID5, 1024, 3, 1, PDM_ROTATE_UP},
     10'000'000'000,
     {3'255'208, 0, 3'255'208, 1, 0, 2, 0, 3'333'332'992, 9'999'998'976}},
    // RAID 4 keeps its parity on the group's last member.
    {"raid4", {FT_RAID4, 8, 3, 1, 0, 0, 100}, 185, {7, 0, 7, 2, 1, 2, 3, 156 + 1, 168}},
    {"raid4 data follows parity", {FT_RAID4, 8, 3, 1, PDM_DATA_FOLLOWS_PARITY}, 9, {0, 0, 0, 1, 1, 1, 3, 1, 0}},
    // RAID 50: two groups of 2 + 1, strip 4. Group rows alternate between the groups within a stripe row.
    {"raid50 end of group 0", {FT_RAID5, 4, 2, 2, 0, 0, 10}, 7, {0, 0, 0, 1, 3, 1, 2, 13, 0}},
    {"raid50 start of group 1", {FT_RAID5, 4, 2, 2, 0, 0, 10}, 8, {1, 1, 0, 0, 0, 3, 5, 10, 8}},
    {"raid50 group 0 of row 1", {FT_RAID5, 4, 2, 2, 0, 0, 10}, 16, {2, 0, 1, 0, 0, 0, 1, 14, 16}},
    {"raid50 group 1 of row 1", {FT_RAID5, 4, 2, 2, 0, 0, 10}, 29, {3, 1, 1, 1, 1, 5, 4, 15, 24}},
    {"raid50 group 1 of row 2", {FT_RAID5, 4, 2, 2, 0, 0, 10}, 45, {5, 1, 2, 1, 1, 5, 3, 19, 40}},
    // RAID 40 over three groups.
    {"raid40 group 2", {FT_RAID4, 2, 2, 3}, 11, {2, 2, 0, 1, 1, 7, 8, 1, 8}},
    // RAID 5+1, 2 + 1 mirrored: the rotation runs over the first copy's three members, 2, 1, 0, 2...
    {"raid51 row 1", {FT_RAID51, 32, 2}, 104, {1, 0, 1, 1, 8, 2, 1, 40, 64}},
    {"raid51 row 2", {FT_RAID51, 32, 2}, 138, {2, 0, 2, 0, 10, 1, 0, 74, 128}},
    {"raid51 last block of row 3", {FT_RAID51, 32, 2}, 255, {3, 0, 3, 1, 31, 1, 2, 127, 192}},
};

TEST(ParityGeometry, HandWorkedPlaces)
{
    for (const hand_case& c : hand_cases)
        EXPECT_EQ(seen(locate(geometry_of(c.s), c.block)), c.expected) << c.what << ", block " << c.block;
}

// ---- Whole units, laid out here ----

// The parity's group index in a row, and the data strips' in their order, by the textbook definitions: the parity
// moves down from the last member (or up from the first) once every 2^shift rows, or stays on the last for RAID 4;
// the data fills the other members in their order, or starts just after the parity and wraps.
std::vector<u32> row_order(const shape& s, u64 row, u32& parity)
{
    const u32 n = copy_drives(s);
    const u32 step = static_cast<u32>((row >> s.shift) % n);
    if (s.ft_mode == FT_RAID4)
        parity = n - 1;
    else
        parity = (s.distribution & PDM_ROTATE_UP) ? step : n - 1 - step;
    std::vector<u32> data;
    for (u32 i = 0; i < n; i++) {
        if ((s.distribution & PDM_DATA_FOLLOWS_PARITY) != 0 && i + 1 < n)
            data.push_back((parity + 1 + i) % n);
        else if ((s.distribution & PDM_DATA_FOLLOWS_PARITY) == 0 && i != parity)
            data.push_back(i);
    }
    return data;
}

// Every block of the first `rows` stripe rows, handed out in order: row by row, group by group, strip by strip.
std::vector<where> lay_out(const shape& s, u64 rows)
{
    const u32 group_drives = s.ft_mode == FT_RAID51 ? 2 * copy_drives(s) : copy_drives(s);
    std::vector<where> blocks;
    for (u64 row = 0; row < rows; row++) {
        u32 parity = 0;
        const std::vector<u32> data = row_order(s, row, parity);
        for (u32 group = 0; group < s.groups; group++) {
            const u64 logical_start = blocks.size();
            for (u32 k = 0; k < data.size(); k++) {
                for (u32 o = 0; o < s.strip; o++) {
                    blocks.push_back({row * s.groups + group, group, row, k, o, group * group_drives + data[k],
                                      group * group_drives + parity, s.offset + row * s.strip + o, logical_start});
                }
            }
        }
    }
    return blocks;
}

const shape whole_units[] = {
    {FT_RAID4, 4, 3, 1, 0, 0, 32},
    {FT_RAID4, 2, 2, 2, PDM_DATA_FOLLOWS_PARITY},
    {FT_RAID5, 4, 3},
    {FT_RAID5, 8, 4, 1, PDM_ROTATE_UP},
    {FT_RAID5, 2, 5, 1, PDM_DATA_FOLLOWS_PARITY, 1},
    {FT_RAID5, 4, 4, 1, PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY, 2, 2048},
    {FT_RAID5, 1, 2, 3},
    {FT_RAID5, 4, 3, 2, PDM_ROTATE_UP, 0, 100},
    {FT_RAID5, 2, 2, 4, PDM_DATA_FOLLOWS_PARITY, 1},
    {FT_RAID51, 4, 2},
    {FT_RAID51, 2, 3, 1, PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY},
};

TEST(ParityGeometry, EveryBlockOfWholeUnits)
{
    for (const shape& s : whole_units) {
        const parity_geometry g = geometry_of(s);
        const std::vector<where> blocks = lay_out(s, 3 * copy_drives(s) << s.shift);
        for (u64 block = 0; block < blocks.size(); block++) {
            ASSERT_EQ(seen(locate(g, block)), blocks[block]) << "level " << u32{s.ft_mode} << ", strip " << s.strip
                                                             << ", groups " << s.groups << ", block " << block;
        }
    }
}

// The walk that the mappers make: from a block to the start of each following strip, across group and stripe rows.
TEST(ParityGeometry, StepsFromStripToStrip)
{
    for (const shape& s : whole_units) {
        const parity_geometry g = geometry_of(s);
        const std::vector<where> blocks = lay_out(s, 2 * copy_drives(s) << s.shift);
        const u64 first = s.strip / 2; // a walk begins inside a strip
        parity_cursor at = locate(g, first);
        u64 expected = first;
        u32 steps = 0;
        while (expected < blocks.size()) {
            ASSERT_EQ(seen(at), blocks[expected]) << "level " << u32{s.ft_mode} << ", step " << steps;
            expected += s.strip - blocks[expected].offset;
            at = next_strip(g, at);
            steps++;
        }
        EXPECT_EQ(steps, blocks.size() / s.strip);

        // A step that took in the rest of its group row goes on at the start of the next one.
        for (u64 block = 0; block + g.row_blocks < blocks.size(); block += 3) {
            const parity_cursor here = locate(g, block);
            EXPECT_EQ(seen(after_strip(g, here, g.data_strips - 1)), blocks[here.logical_start + g.row_blocks])
                << "block " << block;
        }
    }
}

TEST(ParityGeometry, TakenFromTheUnitLayout)
{
    unit_config layout = {};
    layout.ft_mode = FT_RAID51;
    layout.parity_dist_mode = PDM_ROTATE_UP;
    layout.parity_shift_factor = 3;
    layout.distribution_factor = 64;
    layout.primary_drive_count = 3;
    layout.physical_drive_count = 8;
    layout.drives_per_group = 8;
    layout.num_parity_groups = 0;
    layout.blocks_per_row = 192;
    layout.drive_offset = 4096;

    const parity_geometry g = parity_geometry_of(layout);
    EXPECT_EQ(g.rotation_drives, 4u); // one copy
    EXPECT_EQ(g.drives_per_group, 8u);
    EXPECT_EQ(g.groups, 1u); // a unit of one group may say 0
    EXPECT_EQ(g.strip, 64u);
    EXPECT_EQ(g.data_strips, 3u);
    EXPECT_EQ(g.row_blocks, 192u);
    EXPECT_EQ(g.drive_offset, 4096u);
    EXPECT_EQ(g.parity_shift_factor, 3);
    EXPECT_EQ(g.parity_dist_mode, PDM_ROTATE_UP);
    EXPECT_EQ(get_parity_drive_index(layout, 8 * 5), 1); // row 40: step 5 of the rotation over 4

    layout.ft_mode = FT_RAID5;
    layout.num_parity_groups = 2;
    layout.drives_per_group = 4;
    EXPECT_EQ(parity_geometry_of(layout).rotation_drives, 4u);
    EXPECT_EQ(parity_geometry_of(layout).groups, 2u);
}

TEST(ParityGeometryDeathTest, ALevelWithoutParityIsALockup)
{
    for (const u8 level : {u8{FT_RAID0}, u8{FT_RAID1}, u8{FT_N_WAY_MIRROR}}) {
        const parity_geometry g = geometry_of({level, 8, 2});
        EXPECT_DEATH(locate(g, 0), "LOCKUP get_parity_drive_index raid/parity_geometry:[0-9]+ code 252")
            << "level " << u32{level};
    }
}

} // namespace
