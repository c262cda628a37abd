// A few hundred seeds of the torture run, in chunks that CTest runs side by side. A seed that fails shows its story
// and the command that replays it.
#include "tools/qxtorture/torture.h"

#include <gtest/gtest.h>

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
    const torture::Options options;
    const u64 first = 1 + GetParam() * SEEDS_A_CHUNK;
    for (u64 seed = first; seed < first + SEEDS_A_CHUNK; seed++) {
        const torture::SeedReport report = torture::run_seed(seed, options);
        EXPECT_TRUE(report.passed) << "seed " << seed << "; its story:\n"
                                   << torture::story_text(report) << report.failure << "\nreplay: qxtorture --seeds "
                                   << seed << "-" << seed;
        EXPECT_FALSE(report.story.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureRun, testing::Range<u64>(0, CHUNKS));

// The same stories with every context on a host thread of its own, so that the module runs truly in parallel. The
// ThreadSanitizer build plays a few hundred of them.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(UNDER_THREAD_SANITIZER)
constexpr u64 THREADED_SEEDS_A_CHUNK = 25;
#elif defined(__SANITIZE_ADDRESS__)
constexpr u64 THREADED_SEEDS_A_CHUNK = 1;
#else
constexpr u64 THREADED_SEEDS_A_CHUNK = 3;
#endif
constexpr u64 THREADED_CHUNKS = 12;

class TortureRunOnThreads : public testing::TestWithParam<u64> {};

TEST_P(TortureRunOnThreads, EverySeedOfTheChunkPasses)
{
    torture::Options options;
    options.backend = sim::Backend::Threads;
    const u64 first = 1 + GetParam() * THREADED_SEEDS_A_CHUNK;
    for (u64 seed = first; seed < first + THREADED_SEEDS_A_CHUNK; seed++) {
        const torture::SeedReport report = torture::run_seed(seed, options);
        EXPECT_TRUE(report.passed) << "seed " << seed << "; its story:\n"
                                   << torture::story_text(report) << report.failure
                                   << "\nreplay: qxtorture --threads --seeds " << seed << "-" << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureRunOnThreads, testing::Range<u64>(0, THREADED_CHUNKS),
                         [](const testing::TestParamInfo<u64>& chunk) {
                             return "threads" + std::to_string(chunk.param);
                         });

// Waiting for a new volume's redundancy, the run must first write to it: the scan starts only after the first write.
// These seeds (RAID 4, RAID 1, RAID 5+1) draw a first round of reads alone.
TEST(TortureRunParityInit, AVolumeReadBeforeItIsWrittenStillGetsItsRedundancyBeforeTheFaults)
{
    torture::Options options;
    options.kinds.parity_init = true;
    for (const u64 seed : {13, 33, 53}) {
        const torture::SeedReport report = torture::run_seed(seed, options);
        const std::string story = torture::story_text(report);
        EXPECT_TRUE(report.passed) << "seed " << seed << "; its story:\n" << story << report.failure;
        EXPECT_TRUE(story.find("the volume's redundancy is made") != std::string::npos) << "seed " << seed;
    }
}

} // namespace
