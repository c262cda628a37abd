// Every RAID level, made through the management commands and used through the mid-layer, returns what was written:
// under unaligned, overlapping commands of many pieces at full queue depth, however the contexts interleave, and on
// members that do not begin at drive 0.
#include "tests/support/volume_machine.h"

namespace {

using test::VolumeModel;

// Of the drives' data areas, beside the metadata.
constexpr u64 DATA_BLOCKS = 4096;
constexpr u32 ROUNDS = 6;

struct LevelCase {
    fault_tolerance level;
    data_distribution distribution;
    std::vector<u8> members;
    u16 strip;
    u32 data_drives; // whose blocks make up the volume
};

const LevelCase RAID0 = {FT_RAID0, DIST_STRIPED, {1, 2, 4}, 16, 3};
const LevelCase RAID1 = {FT_RAID1, DIST_STRIPED, {3, 5}, 32, 1};
const LevelCase RAID10 = {FT_RAID1, DIST_STRIPED, {0, 1, 2, 3}, 16, 2};
const LevelCase THREE_WAY_MIRROR = {FT_N_WAY_MIRROR, DIST_STRIPED, {1, 2, 3}, 16, 1};
const LevelCase RAID4 = {FT_RAID4, DIST_STRIPED, {2, 3, 4}, 16, 2};
const LevelCase RAID5 = {FT_RAID5, DIST_STRIPED, {1, 2, 3, 5}, 16, 3};
const LevelCase RAID51 = {FT_RAID51, DIST_STRIPED, {0, 1, 2, 3, 4, 5}, 16, 2};
const LevelCase DIRECT = {FT_RAID0, DIST_DIRECT, {4}, 0, 1};
const LevelCase DIRECT_MIRROR = {FT_RAID1, DIST_DIRECT, {2, 5}, 0, 1};

class VolumeLevels : public test::VolumeMachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    VolumeLevels() : VolumeMachineTest(GetParam()) {}

    void returns_what_was_written(const LevelCase& level)
    {
        insert_drives(level.members, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0,
                            .level = level.level,
                            .distribution = level.distribution,
                            .members = level.members,
                            .strip = level.strip}));
        EXPECT_EQ(state(0), "OK");
        // Strips of a power of two divide the data area, so every member gives all of it.
        ASSERT_EQ(volume_blocks(0), level.data_drives * DATA_BLOCKS);

        VolumeModel model(volume_blocks(0));
        fill(0, model);
        exercise(0, model, ROUNDS);
        expect_holds(0, model);
        EXPECT_DONE(machine_.off());
    }
};

TEST_P(VolumeLevels, Raid0ReturnsWhatWasWritten)
{
    returns_what_was_written(RAID0);
}

TEST_P(VolumeLevels, Raid1ReturnsWhatWasWritten)
{
    returns_what_was_written(RAID1);
}

TEST_P(VolumeLevels, Raid10ReturnsWhatWasWritten)
{
    returns_what_was_written(RAID10);
}

TEST_P(VolumeLevels, ThreeWayMirrorReturnsWhatWasWritten)
{
    returns_what_was_written(THREE_WAY_MIRROR);
}

TEST_P(VolumeLevels, Raid4ReturnsWhatWasWritten)
{
    returns_what_was_written(RAID4);
}

TEST_P(VolumeLevels, Raid5ReturnsWhatWasWritten)
{
    returns_what_was_written(RAID5);
}

TEST_P(VolumeLevels, Raid51ReturnsWhatWasWritten)
{
    returns_what_was_written(RAID51);
}

TEST_P(VolumeLevels, DirectMappedDriveReturnsWhatWasWritten)
{
    returns_what_was_written(DIRECT);
}

TEST_P(VolumeLevels, DirectMappedMirrorReturnsWhatWasWritten)
{
    returns_what_was_written(DIRECT_MIRROR);
}

INSTANTIATE_ON_EVERY_SCHEDULE(VolumeLevels);

std::vector<test::Schedule> more_seeds()
{
    std::vector<test::Schedule> seeds;
    for (u64 seed = 3; seed <= 8; seed++)
        seeds.push_back({.backend = sim::Backend::Fibers, .seed = seed});
    return seeds;
}

INSTANTIATE_TEST_SUITE_P(MoreSeeds, VolumeLevels, testing::ValuesIn(more_seeds()), test::schedule_name);

} // namespace
