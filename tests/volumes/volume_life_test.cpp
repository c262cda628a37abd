// Volumes over their life: several on one array, through a shutdown and a power cut, with members lost one at a time
// until one too many is gone, and deleted again.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using test::Bytes;
using test::VolumeModel;
using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 4096;
// The read of a volume that has lost too much goes in pieces of this many blocks, so that a part that is still there
// answers on its own.
constexpr u32 PIECE = 64;

class VolumeLife : public test::VolumeMachineTest {};

TEST_F(VolumeLife, SeveralVolumesShareOneArrayAndKeepToTheirOwnBlocks)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = 16, .blocks = 3000}));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {0, 1, 2, 3}, .strip = 32, .blocks = 4000}));
    ASSERT_TRUE(create({.unit = 2, .level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = 64, .blocks = 1000}));
    ASSERT_TRUE(create({.unit = 3, .level = FT_RAID5, .members = {0, 1, 2, 3}, .strip = 16, .blocks = 2400}));
    for (u8 unit = 0; unit < 4; unit++)
        EXPECT_EQ(state(unit), "OK") << "unit " << unsigned{unit};

    // Each lies after the one before it on every drive.
    std::vector<config_buffer> configs;
    with_tools([&](sim::Management& tools) {
        for (u8 unit = 0; unit < 4; unit++)
            configs.push_back(tools.sense_config(unit).value_or(config_buffer{}));
    });
    ASSERT_EQ(configs.size(), 4u);
    EXPECT_EQ(configs[0].blocks_u64, 3000u);
    EXPECT_EQ(configs[1].blocks_u64, 4000u);
    EXPECT_EQ(configs[2].blocks_u64, 1000u);
    EXPECT_EQ(configs[3].blocks_u64, 2400u);
    for (size_t unit = 1; unit < configs.size(); unit++)
        EXPECT_GE(configs[unit].offset_to_data_u64,
                  configs[unit - 1].offset_to_data_u64 + configs[unit - 1].blocks_per_drive);

    std::vector<VolumeModel> models;
    for (u8 unit = 0; unit < 4; unit++) {
        models.emplace_back(volume_blocks(unit));
        fill(unit, models.back());
    }
    for (u8 unit = 0; unit < 4; unit++)
        exercise(unit, models[unit], 3);
    for (u8 unit = 0; unit < 4; unit++)
        expect_holds(unit, models[unit]);

    // Deleting the middle one leaves the others as they were, and its blocks to a new volume.
    with_tools([&](sim::Management& tools) { EXPECT_TRUE(tools.remove(1).ok()); });
    rescan();
    EXPECT_EQ(state(1), "UNUSED");
    expect_holds(0, models[0]);
    expect_holds(2, models[2]);
    expect_holds(3, models[3]);
    EXPECT_DONE(machine_.off());
}

TEST_F(VolumeLife, VolumesSurviveAShutdownAndAPowerCut)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = 16, .blocks = 6000}));
    ASSERT_TRUE(create({.unit = 3, .level = FT_RAID0, .members = {0, 1}, .strip = 16, .blocks = 500}));
    ASSERT_TRUE(create({.unit = 5, .level = FT_RAID5, .members = {1, 2, 3}, .strip = 32, .blocks = 1000}));
    VolumeModel first(volume_blocks(0));
    VolumeModel second(volume_blocks(3));
    VolumeModel third(volume_blocks(5));
    fill(0, first);
    fill(3, second);
    fill(5, third);

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    EXPECT_EQ(state(3), "OK");
    EXPECT_EQ(state(5), "OK");
    expect_holds(0, first);
    expect_holds(3, second);
    expect_holds(5, third);

    // What a command answered as written is on the drives, whose caches the controller keeps off.
    exercise(0, first, 2);
    exercise(5, third, 2);
    machine_.cut();
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, first);
    expect_holds(3, second);
    expect_holds(5, third);
    EXPECT_DONE(machine_.off());
}

// A redundant level, the members that it can lose one after the other, and those whose loss is one too many.
struct LossCase {
    const char* name;
    sim::VolumeSpec spec;
    std::vector<u8> survivable;
    std::vector<u8> fatal;
};

void PrintTo(const LossCase& loss, std::ostream* out)
{
    *out << loss.name;
}

class VolumeLoss : public test::VolumeMachineTest, public testing::WithParamInterface<LossCase> {};

TEST_P(VolumeLoss, LosingMembersKeepsTheDataUntilOneTooManyGivesErrorsAndNeverWrongData)
{
    const LossCase& loss = GetParam();
    insert_drives(loss.spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(loss.spec));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    for (u8 bay : loss.survivable) {
        machine_.pull(bay);
        // Reads find the drive gone and rebuild its data from the others; writes leave it out.
        exercise(0, model, 3);
        expect_holds(0, model);
    }

    for (u8 bay : loss.fatal)
        machine_.pull(bay);
    u32 failed = 0;
    for (u64 block = 0; block < model.blocks(); block += PIECE) {
        const auto blocks = static_cast<u32>(std::min<u64>(PIECE, model.blocks() - block));
        Bytes back(size_t{blocks} * SCSI_BLOCK_SIZE);
        if (read(0, block, back)) {
            failed++;
            continue;
        }
        const std::optional<u64> wrong = test::first_difference(back, model.at(block, blocks));
        ASSERT_FALSE(wrong) << "block " << block + *wrong << " came back wrong with good status";
    }
    EXPECT_GT(failed, 0u);
    EXPECT_DONE(machine_.off());
}

const std::vector<LossCase> MIRROR_LOSS_CASES = {
    {"raid1", {.level = FT_RAID1, .members = {3, 5}, .strip = 16}, {3}, {5}},
    {"raid10", {.level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = 16}, {0, 3}, {2}},
    {"three_way_mirror", {.level = FT_N_WAY_MIRROR, .members = {1, 2, 3}, .strip = 16}, {1, 2}, {3}},
    {"direct_mirror", {.level = FT_RAID1, .distribution = DIST_DIRECT, .members = {2, 5}, .strip = 0}, {5}, {2}},
};

const std::vector<LossCase> PARITY_LOSS_CASES = {
    {"raid4", {.level = FT_RAID4, .members = {2, 3, 4}, .strip = 16}, {3}, {2}},
    {"raid5", {.level = FT_RAID5, .members = {1, 2, 3, 5}, .strip = 16}, {2}, {5}},
    {"raid51", {.level = FT_RAID51, .members = {0, 1, 2, 3, 4, 5}, .strip = 16}, {0, 3}, {1, 4}},
};

std::string loss_name(const testing::TestParamInfo<LossCase>& level)
{
    return level.param.name;
}

INSTANTIATE_TEST_SUITE_P(Mirrors, VolumeLoss, testing::ValuesIn(MIRROR_LOSS_CASES), loss_name);
INSTANTIATE_TEST_SUITE_P(Parity, VolumeLoss, testing::ValuesIn(PARITY_LOSS_CASES), loss_name);

TEST_F(VolumeLife, AVolumeBeyondBlock2To32ReturnsWhatWasWrittenOnBothSidesOfIt)
{
    // Two drives of 2^31 data blocks and a little more: a RAID 0 of just above 2^32 blocks, of which only the blocks
    // written take room in the drives' images.
    constexpr u64 HALF = (u64{1} << 31) + 2048;
    constexpr u64 BOUNDARY = u64{1} << 32;
    insert_drives({0, 1}, HALF);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID0, .members = {0, 1}, .strip = 128}));
    ASSERT_EQ(volume_blocks(0), 2 * HALF);

    // One after the other: commands that end below the boundary, cross it, begin on it, and take the last block.
    constexpr u64 WINDOW = BOUNDARY - 1024;
    VolumeModel window(2048);
    VolumeModel last(8);
    const std::vector<std::pair<u64, u32>> pieces = {
        {BOUNDARY - 300, 200}, {BOUNDARY - 77, 150}, {BOUNDARY, 256}, {BOUNDARY + 1000, 3}};
    for (const auto& [block, blocks] : pieces) {
        const Bytes data = random_bytes(size_t{blocks} * SCSI_BLOCK_SIZE);
        const std::optional<sim::BlockFailure> failure = write(0, block, data);
        ASSERT_FALSE(failure) << sim::describe(*failure);
        std::ranges::copy(data, window.at(block - WINDOW, blocks).begin());
    }
    last.bytes = random_bytes(last.bytes.size());
    ASSERT_FALSE(write(0, 2 * HALF - last.blocks(), last.bytes));
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());

    Bytes back(window.bytes.size());
    ASSERT_FALSE(read(0, WINDOW, back));
    EXPECT_FALSE(test::first_difference(back, window.bytes));
    back.resize(last.bytes.size());
    ASSERT_FALSE(read(0, 2 * HALF - last.blocks(), back));
    EXPECT_FALSE(test::first_difference(back, last.bytes));
    // One block past the end is refused.
    Bytes beyond(SCSI_BLOCK_SIZE);
    EXPECT_TRUE(read(0, 2 * HALF, beyond));
    EXPECT_DONE(machine_.off());
}

TEST_F(VolumeLife, ARefusedVolumeLeavesTheConfigurationAsItWasWithTheReasonInTheLog)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    EXPECT_FALSE(try_create({.unit = 0, .level = FT_RAID1, .members = {0, 1, 2}, .strip = 16}).ok());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("set_cfg: RAID 1/10 requires even drive count"));
    EXPECT_EQ(state(0), "UNUSED");
    // A unit beyond those that the command configures.
    EXPECT_FALSE(try_create({.unit = 8, .level = FT_RAID0, .members = {0}, .strip = 16}).ok());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("set_cfg: U08 >= U08!"));
    EXPECT_DONE(machine_.off());
}

} // namespace
