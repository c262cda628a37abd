// The start after a cut that the cache adapter's backup saved, through qxrun alone: data kept while the backup-power
// PIC has since stayed in its bootloader, a status record that names one of the lines that hold the memory's own
// area, and the erase of the flash that follows a restore, which a newer PIC reports.
#include "tests/tools/qxrun_cache_fixtures.h"
#include "tests/tools/qxrun_support.h"
#include "wire/cache_metadata.h"

#include <gmock/gmock.h>

namespace {

using test::all_lines;
using test::CACHE_BOARD;
using test::CACHED_VOLUME;
using test::CUT_WITH_DIRTY_LINES;
using test::random_bytes;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

class QxrunCacheRestart : public testing::Test {
protected:
    std::string read_back(const std::string& name) const
    {
        return test::qxrun_detail::read_file(folder_.path() / name);
    }

    test::QxrunFolder folder_;
};

// The 64 lines that the cut saved are in the memory and intact: the start writes them to the drives though the cache
// stays off for good, and the image that the PIC could not be told to let go of never comes back over later writes.
TEST_F(QxrunCacheRestart, DataKeptPastAPicStuckInItsBootloaderReachTheDrives)
{
    const std::string first = random_bytes(1 << 20, 1);
    const std::string second = random_bytes(1 << 20, 2);
    test::qxrun_detail::write_file(folder_.path() / "first.bin", first);
    test::qxrun_detail::write_file(folder_.path() / "second.bin", second);
    const std::filesystem::path script =
        std::filesystem::path(QXTAV_SOURCE_DIR) / "tests/tools/scripts/restore_past_a_stuck_pic.qxrun";
    std::vector<std::string> arguments = CACHE_BOARD;
    arguments.push_back(script.string());
    const test::QxrunRun run = folder_.run(arguments);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> got = test::answers_of(run);
    ASSERT_EQ(got.size(), 25u) << run.output;

    EXPECT_EQ(got[9].closing, "ok state=enabled code=0 dirty=64");
    EXPECT_THAT(got[12].lines, Contains(HasSubstr("FAILED: FBWC - PIC device stuck in bootloader.")));
    EXPECT_THAT(got[12].lines, Contains(HasSubstr("load_cache_status: 64 dirty lines found")));
    EXPECT_THAT(all_lines({got[12], got[13]}),
                Contains(HasSubstr("Power-up-flush complete: Valid data found in write cache has been flushed")));
    EXPECT_EQ(got[14].closing, "ok state=disabled code=29 dirty=0");
    EXPECT_TRUE(read_back("first_back.bin") == first) << "the acknowledged writes were lost";
    EXPECT_TRUE(read_back("second_back.bin") == second) << "the old image came back with the PIC still stuck";
    EXPECT_TRUE(read_back("second_again.bin") == second) << "the old image came back once the PIC ran";
}

// A record at status record 0 names reserved line 0, which holds the area itself: the start cannot trust it, as it
// cannot trust one past the volume's end, and locks up saying so rather than holding that line dirty for ever.
TEST_F(QxrunCacheRestart, AStatusRecordOfAReservedLineEndsTheStartInALockup)
{
    test::qxrun_detail::write_file(folder_.path() / "data.bin", random_bytes(32 << 10, 3));
    // Tag 0x100 of volume 0, one block dirty.
    const std::string record = "cache poke " + std::to_string(CACHE_STATUS_AREA_OFFSET) + " 000100000000000001000000\n";
    const test::QxrunRun run =
        folder_.run(CACHE_BOARD, std::string(CACHED_VOLUME) + CUT_WITH_DIRTY_LINES + record + "on\nserial\n");
    const std::vector<test::QxrunAnswer> got = test::answers_of(run);
    ASSERT_GE(got.size(), 15u) << run.output;
    EXPECT_EQ(got[11].closing, "error: power lost") << "the cut did not come in the flush";
    EXPECT_EQ(got[12].closing, "ok");
    EXPECT_THAT(got[13].closing, StartsWith("error: the controller locked up")) << run.output;
    EXPECT_THAT(all_lines(got), Contains(HasSubstr("load_cache_status: invalid status, tag=0x100 vol=U00")));
}

// After a restore the PIC erases the image it let go of; one above version 0x27 says when the erase is over, and the
// cache comes on again.
TEST_F(QxrunCacheRestart, ANewerPicEndsTheEraseAfterARestore)
{
    test::qxrun_detail::write_file(folder_.path() / "data.bin", random_bytes(1 << 20, 4));
    const test::QxrunRun run = folder_.run(CACHE_BOARD, "pic version=40.0\n" + std::string(CACHED_VOLUME) +
                                                            "write 0 0 data.bin\n"
                                                            "cut\n"
                                                            "on\n"
                                                            "wait 150\n"
                                                            "cache\n");
    const std::vector<test::QxrunAnswer> got = test::answers_of(run);
    ASSERT_EQ(got.size(), 15u) << run.output;
    EXPECT_THAT(got[11].lines, Contains(HasSubstr("FBWC -- Restore FCD bit set")));
    EXPECT_THAT(all_lines({got[11], got[12]}), Contains(HasSubstr("FBWC - Flash memory erase has completed.")));
    EXPECT_EQ(got[13].closing, "ok state=enabled code=0 dirty=0") << run.output;
}

} // namespace
