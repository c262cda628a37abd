// The flush task writes what the cache holds to the drives on the board with the cache adapter, also for a volume that
// the host writes sequentially, where it holds short flushes back for the stream to fill them up. What reached the
// drives is read from their raw images.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using test::Bytes;
using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 0x8000;
constexpr u32 LINE_BLOCKS = 32;
constexpr u32 STRIP = 64; // two lines of the cache a strip

class CacheFlushMachine : public test::VolumeMachineTest {
protected:
    CacheFlushMachine() : VolumeMachineTest({}, sim::Board::SataCache) {}

    // A RAID 0 volume made before this start, so that the cache takes it, and the capacitor charged.
    void start_with_volume()
    {
        insert_drives({0, 1, 2}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID0, .members = {0, 1, 2}, .strip = STRIP}));
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
        {
            sim::KernelLock lock;
            machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
        }
        ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
        ASSERT_THAT(machine_.serial_output(), HasSubstr("The Super-cap is charged and the cache has been enabled.\n"));
    }

    // FLUSH CACHE as the management tools send it, within a minute of virtual time.
    bool flush()
    {
        bool flushed = false;
        const sim::Outcome outcome = machine_.run(
            [&] {
                sim::Management tools(machine_.kernel());
                flushed = tools.flush_cache().ok();
            },
            std::chrono::minutes(1));
        return test::is_done(outcome) && flushed;
    }
};

// The strip's second line is clean and whole when its first line is written: the flush of the first gathers it along.
// A short flush held back once goes out at the next try, the clean line that it gathered included, and the stream's
// trend, which only the host's writes lower, holds nothing back for ever.
TEST_F(CacheFlushMachine, AFlushHeldBackForASequentialStreamGoesOutAtTheNextTry)
{
    start_with_volume();
    const Bytes second = random_bytes(size_t{LINE_BLOCKS} * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, LINE_BLOCKS, second));
    ASSERT_TRUE(flush());
    // A sequential stream in another strip, one block a write, makes the volume's writes look sequential.
    const u64 stream = 3 * STRIP * 8;
    const Bytes one = random_bytes(SCSI_BLOCK_SIZE);
    for (u64 block = stream; block < stream + 120; block++)
        ASSERT_FALSE(write(0, block, one));
    const Bytes first = random_bytes(size_t{LINE_BLOCKS} * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, first));
    EXPECT_TRUE(flush()) << machine_.serial_output();
    // The first strip lies at the start of the first member's data.
    sim::KernelLock lock;
    const std::span<const u8> on_drive = machine_.disk_in(0)->raw(0, LINE_BLOCKS);
    EXPECT_EQ(test::first_difference(on_drive, first), std::nullopt);
}

} // namespace
