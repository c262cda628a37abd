// Stories of the torture run that once failed, played whole with the default kinds: each must pass.
#include "tools/qxtorture/torture.h"

#include <gtest/gtest.h>

namespace {

class TortureSeeds : public testing::TestWithParam<u64> {};

// RAID 5+1 volumes that lost a whole mirrored pair around a power cut, which had left the two copies of a block
// apart: the blocks of such a row may be regenerated wrong, and the run allows for that in those rows alone.
TEST_P(TortureSeeds, ARaidFivePlusOneStoryWithCopiesACutLeftApartPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam(), torture::Options{});
    std::string story;
    for (const std::string& line : report.story)
        story += "  " + line + "\n";
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n" << story << report.failure;
}

INSTANTIATE_TEST_SUITE_P(CopiesApart, TortureSeeds, testing::Values(1683, 1949, 4461, 4993, 6510, 8101, 8733));

// RAID 4 and 5 volumes rebuilt onto a spare while the host wrote to zones that the rebuild had skipped as untouched:
// those rows get their parity from the scan that follows the rebuild, and the run does not ask for it before.
INSTANTIATE_TEST_SUITE_P(SkippedZones, TortureSeeds, testing::Values(1245, 3277, 5164, 7737, 9354));

} // namespace
