// A new volume waits for its first write, and the write path saves the configuration for that write. The writes after
// it save nothing more while they stay in zones already written: each costs its own drive writes and no others.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using test::Bytes;

constexpr u64 DATA_BLOCKS = 4096; // 16 zones of 512 blocks on the volume of two drives

class FirstWrite : public test::VolumeMachineTest {};

TEST_F(FirstWrite, OnlyTheFirstWriteOfANewVolumeSavesTheConfiguration)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID0, .members = {0, 1}, .strip = 16}));
    const Bytes block = random_bytes(SCSI_BLOCK_SIZE);

    const u64 before_first = machine_.drive_writes();
    ASSERT_FALSE(write(0, 0, block));
    EXPECT_GT(machine_.drive_writes() - before_first, 1u) << "the first write saves the configuration";

    // One block each, all within the first zone, which the first write has marked: one drive write each.
    const u64 before = machine_.drive_writes();
    for (u64 at = 1; at <= 8; at++)
        ASSERT_FALSE(write(0, at, block));
    EXPECT_EQ(machine_.drive_writes() - before, 8u);
    EXPECT_DONE(machine_.off());
}

} // namespace
