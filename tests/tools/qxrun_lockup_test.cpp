// A controller that has locked up, through qxrun alone: the firmware never runs again, commands that would need it
// are answered at once, and the removal still frees all that the module holds, so that the machine switches off
// cleanly and starts again. A lockup while the module is still loading fails the load the same way.
#include "tests/tools/qxrun_support.h"
#include "wire/cache_metadata.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

class QxrunLockup : public testing::TestWithParam<const char*> {
protected:
    std::vector<test::QxrunAnswer> answers(const std::string& script)
    {
        run_ = folder_.run({"--board", GetParam()}, script);
        return test::answers_of(run_);
    }

    test::QxrunFolder folder_;
    test::QxrunRun run_;
};

// An uncorrectable error in the adapter's memory under a dirty line locks the controller up when the line is flushed,
// in an interrupt handler that keeps the firmware-wide section. A read, a pass-through and an adapter tool's message
// that come after it are refused at once.
TEST_P(QxrunLockup, ALockedUpControllerSwitchesOffLeavingNothingAndStartsAgain)
{
    const std::vector<test::QxrunAnswer> got = answers("insert 0 a\n"
                                                       "insert 1 b\n"
                                                       "on\n"
                                                       "create 0 1 0,1\n"
                                                       "ecc uncorrectable-read 4096\n"
                                                       "wait 30\n"
                                                       "read 0 0 8 back.bin\n"
                                                       "passthru 0000000000000000 000000000000\n"
                                                       "mpt command 00000000\n"
                                                       "off\n"
                                                       "on\n"
                                                       "off\n");
    ASSERT_EQ(got.size(), 12u) << run_.output;
    EXPECT_THAT(got[5].closing, StartsWith("error: the controller locked up")) << run_.output;
    EXPECT_THAT(got[6].closing, StartsWith("error: a read of 8 blocks at 0 ended with host byte 0x01")) << run_.output;
    EXPECT_THAT(got[7].closing, StartsWith("error: the pass-through ioctl failed with EIO")) << run_.output;
    EXPECT_THAT(got[8].closing, StartsWith("error: the adapter ioctl answered EIO")) << run_.output;
    EXPECT_EQ(got[9].closing, "ok") << "the removal of the locked-up controller\n" << run_.output;
    EXPECT_EQ(got[10].closing, "ok") << run_.output;
    EXPECT_EQ(got[11].closing, "ok") << run_.output;
}

// A status record of a reserved line, met as the cache is loaded at the start, locks the controller up before it takes
// commands. The host driver sees it while it waits for the firmware, fails the load, and frees all it took: the
// machine then switches off leaving nothing behind, and starts again.
TEST_P(QxrunLockup, ALockupWhileLoadingFailsTheLoadLeavingNothing)
{
    std::mt19937 random(5);
    std::string data(32 << 10, '\0');
    for (char& byte : data)
        byte = static_cast<char>(random());
    test::qxrun_detail::write_file(folder_.path() / "data.bin", data);
    // Tag 0x100 of volume 0, one block dirty, in the record of reserved line 0.
    const std::string record = "cache poke " + std::to_string(CACHE_STATUS_AREA_OFFSET) + " 000100000000000001000000\n";
    const std::vector<test::QxrunAnswer> got = answers("insert 0 disk0 blocks=204800\n"
                                                       "insert 1 disk1 blocks=204800\n"
                                                       "insert 2 disk2 blocks=204800\n"
                                                       "on\n"
                                                       "create 0 5 0,1,2\n"
                                                       "off\n"
                                                       "on\n"
                                                       "wait 150\n"
                                                       "cut 1\n"
                                                       "write 0 0 data.bin\n"
                                                       "write 0 64 data.bin\n"
                                                       "wait 30\n" +
                                                       record +
                                                       "on\n"
                                                       "log\n"
                                                       "off\n"
                                                       "on\n"
                                                       "off\n");
    ASSERT_EQ(got.size(), 18u) << run_.output;
    EXPECT_EQ(got[11].closing, "error: power lost") << "the cut did not come in the flush\n" << run_.output;
    EXPECT_THAT(got[13].closing, StartsWith("error: the controller locked up while it started")) << run_.output;
    EXPECT_THAT(got[13].lines, Contains(HasSubstr("load_cache_status: invalid status, tag=0x100 vol=U00")))
        << run_.output;
    EXPECT_THAT(got[14].lines, Contains(HasSubstr("The controller locked up while it started"))) << run_.output;
    EXPECT_EQ(got[15].closing, "ok") << "the unload after the failed load\n" << run_.output;
    EXPECT_EQ(got[16].closing, "ok") << run_.output;
    EXPECT_EQ(got[17].closing, "ok") << run_.output;
}

INSTANTIATE_TEST_SUITE_P(BoardsWithTheCacheAdapter, QxrunLockup, testing::Values("sata+cache", "sas+cache"),
                         [](const testing::TestParamInfo<const char*>& board) {
                             return std::string(board.param) == "sata+cache" ? "Sata" : "Sas";
                         });

} // namespace
