// Stories of the torture run that once failed, played whole with the default kinds: each must pass.
#include "tools/qxtorture/torture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class TortureSeeds : public testing::TestWithParam<u64> {};

TEST_P(TortureSeeds, TheStoryPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam(), torture::Options{});
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n"
                               << torture::story_text(report) << report.failure;
}

// RAID 5+1 volumes that lost a whole mirrored pair around a power cut, which had left the two copies of a block
// apart: the blocks of such a row may be regenerated wrong, and the run allows for that in those rows alone.
INSTANTIATE_TEST_SUITE_P(CopiesApart, TortureSeeds, testing::Values(1683, 1949, 4461, 4993, 6510, 8101, 8733));

// RAID 4 and 5 volumes rebuilt onto a spare while the host wrote into rows that the rebuild had passed over as
// untouched, some also across a power cut and a second rebuild: every row that the host wrote keeps its parity in step.
INSTANTIATE_TEST_SUITE_P(SkippedZones, TortureSeeds, testing::Values(1245, 3277, 5164, 7737, 9354));

// A mirror's member pulled and a second volume deleted; the member put back and the power cut before it had the new
// configuration: the drive that stayed, and the configuration without the deleted volume, win over the one that left.
INSTANTIATE_TEST_SUITE_P(MissedDeletion, TortureSeeds, testing::Values(571764814));

// A story that once ended wrong for a cause of the run's own: the operator put the new drive in the bay of the failed
// one in the very instant that he pulled it, faster than any hand, and faster than the controller may hear of the pull.
TEST(TortureSeedStories, AnOperatorWhoReplacesAFailedMemberLeavesItsBayEmptyForAMoment)
{
    const torture::SeedReport report = torture::run_seed(5883, {});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story, [&](const std::string& line) { return line.ends_with(words); });
    };
    ASSERT_TRUE(told("operator pulls the failed drive d3 from bay 4")) << "the story has changed: pick another seed";
    EXPECT_TRUE(told("insert drive d6 in bay 4"));
    EXPECT_TRUE(report.passed) << report.failure;
}

bool tells(const torture::SeedReport& report, const std::string& words)
{
    return std::ranges::any_of(report.story, [&](const std::string& line) { return line.ends_with(words); });
}

// Stories that once ended wrong for a cause of the run's own, which took the controller to keep what it does not.
struct ToldStory {
    u64 seed;
    std::string told;
};

class TortureToldStories : public testing::TestWithParam<ToldStory> {};

TEST_P(TortureToldStories, TheStoryPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam().seed, {});
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
    EXPECT_TRUE(tells(report, GetParam().told)) << "the story has changed: pick another seed\n"
                                                << torture::story_text(report);
}

INSTANTIATE_TEST_SUITE_P(
    Own, TortureToldStories,
    testing::Values(
        // Two cuts, each during a save, left a mirror member two saves behind: the controller rebuilds it from the
        // other, whose unreadable blocks are then lost on both.
        ToldStory{571749397, "the controller rebuilds member 0 in bay 4"},
        // Started twice without the only drive of a direct-mapped volume, the controller has no configuration, and
        // the drive put back brings none in: there is no second volume to delete.
        ToldStory{571768824, "the controller has no configuration to change"}),
    [](const testing::TestParamInfo<ToldStory>& story) { return "seed" + std::to_string(story.param.seed); });

} // namespace
