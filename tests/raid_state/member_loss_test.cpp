// What a user sees as a parity or mirror volume loses its members: the state that the controller reports, reads that
// give the data back or an error, and a mirror read that one copy cannot serve and the other does.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using test::Bytes;
using test::VolumeModel;

constexpr u64 DATA_BLOCKS = 2048;

struct LevelLoss {
    const char* name;
    sim::VolumeSpec spec;
    u8 first_bay;
    u8 second_bay;
};

void PrintTo(const LevelLoss& loss, std::ostream* out)
{
    *out << loss.name;
}

class LevelStateLoss : public test::VolumeMachineTest, public testing::WithParamInterface<LevelLoss> {};

TEST_P(LevelStateLoss, OneLostMemberDegradesTheVolumeAndASecondFailsIt)
{
    const LevelLoss& loss = GetParam();
    insert_drives(loss.spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(loss.spec));
    EXPECT_EQ(state(0), "OK");
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    machine_.pull(loss.first_bay);
    expect_holds(0, model);
    EXPECT_EQ(state(0), "DEGRADED");

    machine_.pull(loss.second_bay);
    Bytes back(size_t{64} * SCSI_BLOCK_SIZE);
    // The read that finds the second drive gone may still be served; it must never bring wrong data.
    if (!read(0, 0, back)) {
        EXPECT_FALSE(test::first_difference(back, model.at(0, 64)));
    }
    EXPECT_EQ(state(0), "FAILED");
    // Once the volume has failed, every read is refused.
    EXPECT_TRUE(read(0, 0, back).has_value());
    EXPECT_DONE(machine_.off());
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelStateLoss,
    testing::Values(LevelLoss{"raid5", {.level = FT_RAID5, .members = {0, 1, 2, 3}, .strip = 16}, 1, 3},
                    LevelLoss{"raid1", {.level = FT_RAID1, .members = {0, 1}, .strip = 16}, 0, 1}),
    [](const testing::TestParamInfo<LevelLoss>& param_info) { return std::string(param_info.param.name); });

class LevelStateMirrorRead : public test::VolumeMachineTest {};

TEST_F(LevelStateMirrorRead, AReadThatOneCopyCannotServeIsServedByTheOther)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    u64 offset = 0;
    with_tools([&](sim::Management& tools) { offset = tools.sense_config(0).value().offset_to_data_u64; });
    sim::Disk& spoiled = *machine_.disk_in(0);
    spoiled.spoil(offset, model.blocks());
    spoiled.tracing = true;

    expect_holds(0, model);
    // Some of those reads went to the copy that could not serve them.
    const bool met_spoiled = std::ranges::any_of(spoiled.trace, [&](const sim::DiskCommand& command) {
        return command.operation == sim::DiskOperation::Read && command.block >= offset &&
               command.block < offset + model.blocks();
    });
    EXPECT_TRUE(met_spoiled);
    EXPECT_DONE(machine_.off());
}

} // namespace
