// A few hundred seeds of the torture run, in chunks that CTest runs side by side. A seed that fails shows its story
// and the command that replays it.
//
// Two kinds are left out here until the controller survives them: a fault that costs a volume one member too many,
// after which a stale member may serve reads or a read may fail where redundancy remains; and a drive that hangs,
// after which the unload may lock up and a RAID 5+1 may never be whole again. qxtorture plays them.
#include "tools/qxtorture/torture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr u64 SEEDS_A_CHUNK = 3;
#else
constexpr u64 SEEDS_A_CHUNK = 30;
#endif
constexpr u64 CHUNKS = 10;

class TortureRun : public testing::TestWithParam<u64> {};

TEST_P(TortureRun, EverySeedOfTheChunkPasses)
{
    torture::Options options;
    options.kinds.beyond_redundancy = false;
    options.kinds.hung_commands = false;
    const u64 first = 1 + GetParam() * SEEDS_A_CHUNK;
    for (u64 seed = first; seed < first + SEEDS_A_CHUNK; seed++) {
        const torture::SeedReport report = torture::run_seed(seed, options);
        std::string story;
        for (const std::string& line : report.story)
            story += "  " + line + "\n";
        EXPECT_TRUE(report.passed) << "seed " << seed << "; its story:\n"
                                   << story << report.failure << "\nreplay: qxtorture --seeds " << seed << "-" << seed
                                   << " --without beyond-redundancy,hangs";
        EXPECT_FALSE(report.story.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureRun, testing::Range<u64>(0, CHUNKS));

// A story that once ended wrong for a cause of the run's own: the operator put the new drive in the bay of the failed
// one in the very instant that he pulled it, faster than any hand, and faster than the controller may hear of the pull.
TEST(TortureStories, AnOperatorWhoReplacesAFailedMemberLeavesItsBayEmptyForAMoment)
{
    const torture::SeedReport report = torture::run_seed(5883, {});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story, [&](const std::string& line) { return line.ends_with(words); });
    };
    ASSERT_TRUE(told("operator pulls the failed drive d3 from bay 4")) << "the story has changed: pick another seed";
    EXPECT_TRUE(told("insert drive d6 in bay 4"));
    EXPECT_TRUE(report.passed) << report.failure;
}

} // namespace
