// Flushing the write caches of every drive: one drive that fails the flush must not be hidden by the good drives
// flushed after it.
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "os/clock.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace test {
namespace {

constexpr u32 DRIVES = 3;

// Task 1 plays the adapter: it answers each command it was sent, failing those to the drives in `failing`.
std::set<u32> failing;
std::vector<u32> flushed;
std::atomic<bool> flushing_done;
u8 flush_result;

class MendFlush : public FirmwareTest {
protected:
    // Flushes every drive once, with the drives in `drives_that_fail` failing each flush; checks whom it asked.
    u8 flush_every_drive(const std::set<u32>& drives_that_fail);
};
INSTANTIATE_ON_EVERY_SCHEDULE(MendFlush);

u8 MendFlush::flush_every_drive(const std::set<u32>& drives_that_fail)
{
    failing = drives_that_fail;
    in_kernel([] {
        scripted::start(8);
        for (u32 drive = 0; drive < DRIVES; drive++)
            scripted::plan.at_discovery.push_back(scripted::drive_on_phy(drive, 0x10 + drive));
        scripted::discover();
        for (u32 drive = 0; drive < DRIVES; drive++) {
            drive_params[drive].drive_present = true;
            drive_params[drive].write_cache_is_enabled = true;
        }
        start_tasks({[] {
                         flush_result = synchronize_drive_cache(ALL_DRIVES, nullptr, 0, 0);
                         flushing_done = true;
                     },
                     [] { scripted::answer_flushes(flushing_done, failing, flushed); }});
        join_tasks();
    });
    // In drive order; a drive that flushed was asked once, one that failed again (the retries of the drive's queue
    // and of the flush itself).
    EXPECT_TRUE(std::is_sorted(flushed.begin(), flushed.end()));
    for (u32 drive = 0; drive < DRIVES; drive++) {
        const auto asked = std::count(flushed.begin(), flushed.end(), drive);
        if (drives_that_fail.contains(drive))
            EXPECT_GT(asked, 1) << drive;
        else
            EXPECT_EQ(asked, 1) << drive;
    }
    return flush_result;
}

TEST_P(MendFlush, SucceedsWhenEveryDriveFlushes)
{
    EXPECT_EQ(flush_every_drive({}), REQUEST_GOOD);
}

TEST_P(MendFlush, FailsWhenAnEarlierDriveFailsAndTheLastFlushes)
{
    EXPECT_TRUE(request_failed(flush_every_drive({0})));
}

TEST_P(MendFlush, FailsWhenOnlyAMiddleDriveFails)
{
    EXPECT_TRUE(request_failed(flush_every_drive({1})));
}

TEST_P(MendFlush, FailsWhenTheLastDriveFails)
{
    EXPECT_TRUE(request_failed(flush_every_drive({DRIVES - 1})));
}

} // namespace
} // namespace test
