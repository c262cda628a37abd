// A few hundred seeds of the torture run on each board, in chunks that CTest runs side by side. A seed that fails shows
// its story and the command that replays it.
#include "tools/qxtorture/torture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER
#endif
#endif
// Stories with the cache on take the ThreadSanitizer build several times as long as the others.
#if defined(__SANITIZE_ADDRESS__)
constexpr u64 SEEDS_A_CHUNK = 2;
constexpr u64 CACHE_SEEDS_A_CHUNK = 2;
#elif defined(__SANITIZE_THREAD__) || defined(UNDER_THREAD_SANITIZER)
constexpr u64 SEEDS_A_CHUNK = 20;
constexpr u64 CACHE_SEEDS_A_CHUNK = 4;
#else
constexpr u64 SEEDS_A_CHUNK = 20;
constexpr u64 CACHE_SEEDS_A_CHUNK = 20;
#endif
constexpr u64 CHUNKS = 10;

class TortureRun : public testing::TestWithParam<std::tuple<sim::Board, u64>> {};

// The seeds of a chunk on each board: on the board with the cache adapter most of them run the volume with the cache.
TEST_P(TortureRun, EverySeedOfTheChunkPasses)
{
    const auto [board, chunk] = GetParam();
    const torture::Options options{.board = board};
    const u64 seeds = board == sim::Board::Sata ? SEEDS_A_CHUNK : CACHE_SEEDS_A_CHUNK;
    const u64 first = 1 + chunk * seeds;
    for (u64 seed = first; seed < first + seeds; seed++) {
        const torture::SeedReport report = torture::run_seed(seed, options);
        EXPECT_TRUE(report.passed) << "seed " << seed << " on " << torture::board_name(report.board) << "; its story:\n"
                                   << torture::story_text(report) << report.failure << "\nreplay: qxtorture --seeds "
                                   << seed << "-" << seed << " --board " << torture::board_name(board);
        EXPECT_FALSE(report.story.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureRun,
                         testing::Combine(testing::Values(sim::Board::Sata, sim::Board::SataCache),
                                          testing::Range<u64>(0, CHUNKS)),
                         [](const testing::TestParamInfo<std::tuple<sim::Board, u64>>& chunk) {
                             return std::string(std::get<0>(chunk.param) == sim::Board::Sata ? "sata" : "cache") +
                                    std::to_string(std::get<1>(chunk.param));
                         });

// The same run on each SAS board, where a story has SAS drives or SATA drives behind the SAS adapter, and draws the
// adapter's faults among the others.
#if defined(__SANITIZE_ADDRESS__)
constexpr u64 SAS_SEEDS_A_CHUNK = 2;
#else
constexpr u64 SAS_SEEDS_A_CHUNK = 20;
#endif
constexpr u64 SAS_CHUNKS = 10;

// The SAS board, and the SAS board with the cache adapter, whose stories run the write-back cache behind the SAS
// adapter.
class TortureRunOnSas : public testing::TestWithParam<std::tuple<sim::Board, u64>> {};

TEST_P(TortureRunOnSas, EverySeedOfTheChunkPasses)
{
    const auto [board, chunk] = GetParam();
    const torture::Options options{.board = board};
    const u64 seeds = board == sim::Board::Sas ? SAS_SEEDS_A_CHUNK : CACHE_SEEDS_A_CHUNK;
    const u64 first = 1 + chunk * seeds;
    for (u64 seed = first; seed < first + seeds; seed++) {
        const torture::SeedReport report = torture::run_seed(seed, options);
        EXPECT_EQ(report.board, board);
        EXPECT_TRUE(report.passed) << "seed " << seed << " on " << torture::board_name(board) << "; its story:\n"
                                   << torture::story_text(report) << report.failure << "\nreplay: qxtorture --board "
                                   << torture::board_name(board) << " --seeds " << seed << "-" << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureRunOnSas,
                         testing::Combine(testing::Values(sim::Board::Sas, sim::Board::SasCache),
                                          testing::Range<u64>(0, SAS_CHUNKS)),
                         [](const testing::TestParamInfo<std::tuple<sim::Board, u64>>& param) {
                             const sim::Board board = std::get<0>(param.param);
                             return std::string(board == sim::Board::Sas ? "sas" : "sas_cache") +
                                    std::to_string(std::get<1>(param.param));
                         });

// A seed draws its board apart from its story: about one in three plays on the board with the cache adapter, --board
// fixes it, and a seed that draws the plain board plays the very story that it plays with --board sata.
TEST(TortureBoards, ASeedDrawsItsBoardApartFromItsStory)
{
    const torture::Options drawn{.board = std::nullopt};
    u64 on_cache = 0;
    std::optional<u64> plain;
    for (u64 seed = 1; seed <= 300; seed++) {
        const sim::Board board = torture::board_of(seed, drawn);
        EXPECT_EQ(board, torture::board_of(seed, drawn)) << "seed " << seed;
        on_cache += board == sim::Board::SataCache ? 1 : 0;
        if (board == sim::Board::Sata && !plain)
            plain = seed;
        EXPECT_EQ(torture::board_of(seed, {.board = sim::Board::SataCache}), sim::Board::SataCache);
        EXPECT_EQ(torture::board_of(seed, {}), sim::Board::Sata) << "the library's default stays the plain board";
    }
    EXPECT_GT(on_cache, 70u);
    EXPECT_LT(on_cache, 130u);
    ASSERT_TRUE(plain);
    const torture::SeedReport drawn_story = torture::run_seed(*plain, drawn);
    const torture::SeedReport fixed_story = torture::run_seed(*plain, {});
    EXPECT_EQ(drawn_story.board, sim::Board::Sata);
    EXPECT_EQ(drawn_story.story, fixed_story.story);
}

// The same stories with every context on a host thread of its own, so that the module runs truly in parallel, on each
// board. The ThreadSanitizer build plays a few hundred of them; there a report ends the process with a status of its
// own (the preset's TSAN_OPTIONS), so that the test fails, and the hook below says which seed was playing.
#if defined(__SANITIZE_THREAD__) || defined(UNDER_THREAD_SANITIZER)
constexpr u64 THREADED_SEEDS_A_CHUNK = 25;
constexpr u64 THREADED_CACHE_SEEDS_A_CHUNK = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr u64 THREADED_SEEDS_A_CHUNK = 1;
constexpr u64 THREADED_CACHE_SEEDS_A_CHUNK = 1;
#else
constexpr u64 THREADED_SEEDS_A_CHUNK = 3;
constexpr u64 THREADED_CACHE_SEEDS_A_CHUNK = 3;
#endif
constexpr u64 THREADED_CHUNKS = 12;

// The seed being played: set by the test before each seed, read by the report hook on whichever thread reports.
std::atomic<u64> playing_seed{0};
std::atomic<sim::Board> playing_board{sim::Board::Sata};

class TortureRunOnThreads : public testing::TestWithParam<std::tuple<sim::Board, u64>> {};

TEST_P(TortureRunOnThreads, EverySeedOfTheChunkPasses)
{
    const auto [board, chunk] = GetParam();
    torture::Options options{.board = board};
    options.backend = sim::Backend::Threads;
    const u64 seeds = sim::has_cache_adapter(board) ? THREADED_CACHE_SEEDS_A_CHUNK : THREADED_SEEDS_A_CHUNK;
    const u64 first = 1 + chunk * seeds;
    for (u64 seed = first; seed < first + seeds; seed++) {
        playing_seed = seed;
        playing_board = board;
        const torture::SeedReport report = torture::run_seed(seed, options);
        EXPECT_EQ(report.board, board);
        EXPECT_TRUE(report.passed) << "seed " << seed << " on " << torture::board_name(board) << "; its story:\n"
                                   << torture::story_text(report) << report.failure
                                   << "\nreplay: qxtorture --threads --board " << torture::board_name(board)
                                   << " --seeds " << seed << "-" << seed;
    }
}

std::string threaded_chunk_name(const testing::TestParamInfo<std::tuple<sim::Board, u64>>& param)
{
    static constexpr const char* boards[] = {"sata", "sata_cache", "sas", "sas_cache"};
    return std::string(boards[static_cast<int>(std::get<0>(param.param))]) + "_threads" +
           std::to_string(std::get<1>(param.param));
}

INSTANTIATE_TEST_SUITE_P(Seeds, TortureRunOnThreads,
                         testing::Combine(testing::Values(sim::Board::Sata, sim::Board::SataCache, sim::Board::Sas,
                                                          sim::Board::SasCache),
                                          testing::Range<u64>(0, THREADED_CHUNKS)),
                         threaded_chunk_name);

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

#if defined(__SANITIZE_THREAD__) || defined(UNDER_THREAD_SANITIZER)
// ThreadSanitizer calls this once it has printed a report, before a halt.
extern "C" void __tsan_on_report(const void*) // NOLINT(bugprone-reserved-identifier)
{
    const unsigned long long seed = playing_seed;
    const char* board = torture::board_name(playing_board);
    std::fprintf(stderr,
                 "the report came in seed %llu on %s; replay: qxtorture --threads --board %s --seeds %llu-%llu\n", seed,
                 board, board, seed, seed);
}
#endif
