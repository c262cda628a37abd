// The management client's volume commands against a running controller: what it asks for is what the controller
// then reports, a second volume finds its place after the first, and a deleted one is gone.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using testing::ElementsAre;

class ManagementVolumes : public test::VolumeMachineTest {};

std::vector<u16> members_of(const config_buffer& config)
{
    return {config.drive_list, config.drive_list + config.drv_cnt_unit};
}

TEST_F(ManagementVolumes, TheControllerReportsTheVolumeAsItWasAskedFor)
{
    insert_drives({0, 1, 2, 3}, 4096);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID1, .members = {3, 0, 2, 1}, .strip = 64, .blocks = 6000}));
    ASSERT_TRUE(create({.unit = 2, .level = FT_RAID0, .members = {1, 2}, .strip = 32, .blocks = 1000}));

    std::optional<config_buffer> first;
    std::optional<config_buffer> second;
    std::optional<identify_unit_reply> identity;
    with_tools([&](sim::Management& tools) {
        first = tools.sense_config(1);
        second = tools.sense_config(2);
        identity = tools.identify_unit(1);
        EXPECT_EQ(tools.configured_drives(), 0b1111u);
        EXPECT_EQ(tools.configured_drives(1), 0b0110u);
    });
    ASSERT_TRUE(first && second && identity);
    EXPECT_EQ(first->ft_mode, FT_RAID1);
    EXPECT_EQ(first->data_dist_mode, DIST_STRIPED);
    EXPECT_EQ(first->strip_size, 64);
    EXPECT_EQ(first->blocks_u64, 6000u);
    EXPECT_EQ(first->drive_bitmap, 0b1111u);
    // The order asked for, which the controller keeps instead of its own.
    EXPECT_THAT(members_of(*first), ElementsAre(3, 0, 2, 1));
    EXPECT_EQ(first->offset_to_data_u64, 0u);
    // The second volume lies after the first on the drives that they share.
    EXPECT_EQ(second->offset_to_data_u64, first->blocks_per_drive);
    EXPECT_EQ(identity->block_count, 6000u);
    EXPECT_EQ(identity->unit_fault_tolerance, FT_RAID1);
    EXPECT_EQ(identity->inquiry_vpd_page_83_id[0] >> 4, 6); // an NAA identifier, registered extended

    with_tools([&](sim::Management& tools) {
        EXPECT_TRUE(tools.remove(1).ok());
        EXPECT_FALSE(tools.remove(1).ok()); // nothing left to delete
        EXPECT_EQ(tools.configured_drives(), 0b0110u);
    });
    EXPECT_EQ(state(1), "UNUSED");
    EXPECT_EQ(state(2), "OK");
    EXPECT_DONE(machine_.off());
}

} // namespace
