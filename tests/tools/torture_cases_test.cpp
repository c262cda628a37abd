// Cases that the torture run found, each kept small: a volume, the fault, and what a user must see afterwards.
#include "tests/support/volume_machine.h"

namespace {

using test::Bytes;
using test::VolumeModel;

constexpr u64 DATA_BLOCKS = 2048;

class TortureCases : public test::VolumeMachineTest {};

// A member that failed and is found again at the next start waits to be rebuilt; until it is, its stale blocks are
// never read, and the other copy serves every read.
TEST_F(TortureCases, AMirrorMemberFoundAgainAfterItFailedIsNotReadBeforeItIsRebuilt)
{
    insert_drives({1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .distribution = DIST_DIRECT, .members = {1, 2}, .strip = 0}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    // The first member stops working; what follows is written to the second one only.
    {
        sim::KernelLock lock;
        machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 64);
    }
    fill(0, model);
    {
        sim::KernelLock lock;
        machine_.disk_in(1)->clear_faults();
    }
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_NE(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A member pulled while the volume goes on taking writes misses them: the controller must not take it back as it is
// when it is found in its bay at the next start.
TEST_F(TortureCases, AMemberPulledBeforeWritesIsNotTrustedWhenItIsBackAtTheNextStart)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(1);
    fill(0, model);
    ASSERT_DONE(machine_.off());
    machine_.insert(1, "d1");
    ASSERT_DONE(machine_.on());
    // The second copy is stale: every read must come from the first one.
    for (u32 pass = 0; pass < 4; pass++)
        expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A mirror that loses its last copy fails every write, at once. The part of a write for a member that had left before
// the last start has no way to the drive: sent to it again, it would wait for ever, and the host's command with it.
TEST_F(TortureCases, AWriteToAMirrorThatLostBothMembersComesBackWithAnError)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(0);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    ASSERT_EQ(state(0), "DEGRADED");

    {
        sim::KernelLock lock;
        machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 1, sim::DiskOperation::Write);
    }
    const Bytes data = random_bytes(8 * SCSI_BLOCK_SIZE);
    EXPECT_TRUE(write(0, 0, data).has_value());
    EXPECT_EQ(state(0), "FAILED");
    for (u64 block : {64, 512, 1024})
        EXPECT_TRUE(write(0, block, data).has_value()) << "at block " << block;
    EXPECT_DONE(machine_.off());
}

} // namespace
