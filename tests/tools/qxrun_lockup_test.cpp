// A controller that has locked up, through qxrun alone: the firmware never runs again, and the removal still frees all
// that the module holds, so that the machine switches off cleanly and starts again.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

namespace {

using testing::StartsWith;

class QxrunLockup : public testing::TestWithParam<const char*> {
protected:
    test::QxrunFolder folder_;
};

// An uncorrectable error in the adapter's memory under a dirty line locks the controller up when the line is flushed,
// in an interrupt handler that keeps the firmware-wide section.
TEST_P(QxrunLockup, ALockedUpControllerSwitchesOffLeavingNothingAndStartsAgain)
{
    const test::QxrunRun run = folder_.run({"--board", GetParam()}, "insert 0 a\n"
                                                                    "insert 1 b\n"
                                                                    "on\n"
                                                                    "create 0 1 0,1\n"
                                                                    "ecc uncorrectable-read 4096\n"
                                                                    "wait 30\n"
                                                                    "off\n"
                                                                    "on\n"
                                                                    "off\n");
    const std::vector<test::QxrunAnswer> got = test::answers_of(run);
    ASSERT_EQ(got.size(), 9u) << run.output;
    EXPECT_THAT(got[5].closing, StartsWith("error: the controller locked up")) << run.output;
    EXPECT_EQ(got[6].closing, "ok") << "the removal of the locked-up controller\n" << run.output;
    EXPECT_EQ(got[7].closing, "ok") << run.output;
    EXPECT_EQ(got[8].closing, "ok") << run.output;
}

INSTANTIATE_TEST_SUITE_P(BoardsWithTheCacheAdapter, QxrunLockup, testing::Values("sata+cache", "sas+cache"),
                         [](const testing::TestParamInfo<const char*>& board) {
                             return std::string(board.param) == "sata+cache" ? "Sata" : "Sas";
                         });

} // namespace
