// The geometry of a unit: which parity group a drive serves, which strip sizes a level takes, which first-access zones
// a range touches, and the names of levels and states.
#include "raid/geometry.h"

#include <gtest/gtest.h>

namespace {

unit_config two_groups_of_three()
{
    unit_config layout = {};
    layout.data_dist_mode = DIST_PARITY_GROUPS;
    layout.ft_mode = FT_RAID5;
    layout.num_parity_groups = 2;
    layout.drives_per_group = 3;
    layout.physical_drive_count = 6;
    const u8 drives[] = {4, 5, 6, 10, 11, 12};
    for (u32 i = 0; i < 6; i++) {
        layout.drive_list[i] = drives[i];
        layout.replacement_map[drives[i]] = drives[i];
    }
    return layout;
}

TEST(Geometry, ParityGroupOfAMemberOrItsReplacement)
{
    unit_config layout = two_groups_of_three();
    layout.replacement_map[11] = 20; // drive 20 holds member 11's data

    EXPECT_EQ(map_drive_to_parity_group(4, layout), 0);
    EXPECT_EQ(map_drive_to_parity_group(6, layout), 0);
    EXPECT_EQ(map_drive_to_parity_group(10, layout), 1);
    EXPECT_EQ(map_drive_to_parity_group(20, layout), 1);
    EXPECT_EQ(map_drive_to_parity_group(7, layout), NO_PARITY_GROUP);

    layout.physical_drive_count = 0;
    EXPECT_EQ(map_drive_to_parity_group(4, layout), NO_PARITY_GROUP);

    // With a single group no search is made, whatever the drive.
    layout.num_parity_groups = 1;
    EXPECT_EQ(map_drive_to_parity_group(7, layout), 0);
}

TEST(Geometry, StripSizes)
{
    struct row {
        u32 strip;
        u32 ft_mode;
        bool valid;
    };
    const row rows[] = {
        {0, FT_RAID0, false},     {1, FT_RAID0, true},     {96, FT_RAID0, false},      {2048, FT_RAID0, true},
        {2048, FT_RAID1, true},   {2048, FT_RAID5, false}, {1024, FT_RAID5, true},     {2048, FT_RAID4, false},
        {2048, FT_RAID51, false}, {2048, FT_RAID6, true},  {1u << 31, FT_RAID0, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(valid_distribution_factor(r.strip, r.ft_mode), r.valid) << r.strip << " for level " << r.ft_mode;
}

TEST(Geometry, ZonesOfARange)
{
    unit_config layout = {};
    layout.logical_blocks = 1000; // ten bits, so a zone is 64 blocks
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 0, 1), 0x0001);
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 63, 2), 0x0003);
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 128, 192), 0x001C);
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 999, 1), 0x8000);
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 960, 200), 0x8000); // runs past the unit: no zone beyond the last
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 0, 0), 0);

    layout.logical_blocks = (1u << 20) - 1; // twenty bits: sixteen zones of 65,536 blocks
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 0, (1u << 20) - 1), 0xFFFF);
    layout.logical_blocks = 1u << 20; // one bit more: zones of 131,072 blocks, of which the unit fills eight
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 0, 1u << 20), 0x00FF);

    layout.logical_blocks = 8; // fewer blocks than zones: a zone for each block
    EXPECT_EQ(map_lba_range_to_nwy_zones(layout, 3, 2), 0x0018);
}

TEST(Geometry, Names)
{
    struct row {
        u8 dist;
        u8 ft;
        const char* name;
    };
    const row rows[] = {
        {DIST_STRIPED, FT_RAID0, "0"},          {DIST_STRIPED, FT_RAID4, "4"},
        {DIST_STRIPED, FT_RAID1, "1"},          {DIST_STRIPED, FT_RAID5, "5"},
        {DIST_STRIPED, FT_RAID51, "5+1"},       {DIST_STRIPED, FT_RAID6, "6"},
        {DIST_STRIPED, FT_N_WAY_MIRROR, "1-N"}, {DIST_STRIPED, 7, "??"},
        {DIST_PARITY_GROUPS, FT_RAID4, "40"},   {DIST_PARITY_GROUPS, FT_RAID5, "50"},
        {DIST_PARITY_GROUPS, FT_RAID6, "60"},   {DIST_PARITY_GROUPS, FT_RAID1, "??"},
        {DIST_DIRECT, FT_RAID0, "0-D"},         {DIST_DIRECT, FT_RAID1, "1-D"},
        {DIST_DIRECT, FT_RAID5, "??"},          {0, FT_RAID0, "??"},
    };
    for (const row& r : rows) {
        unit_config layout = {};
        layout.data_dist_mode = r.dist;
        layout.ft_mode = r.ft;
        EXPECT_STREQ(raid_level_ascii(layout), r.name) << int{r.dist} << "/" << int{r.ft};
    }

    EXPECT_STREQ(volume_state_ascii(VOLUME_OK), "OK");
    EXPECT_STREQ(volume_state_ascii(VOLUME_NEEDS_PS_REBUILD), "NEEDS_PS_REBUILD");
    EXPECT_STREQ(volume_state_ascii(VOLUME_CIPHERTEXT_LOCKOUT), "CIPHERTEXT_LOCKOUT");
    EXPECT_STREQ(volume_state_ascii(25), "INVALID");
}

} // namespace
