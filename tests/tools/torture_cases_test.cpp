// Cases that the torture run found, each kept small: a volume, the fault, and what a user must see afterwards.
#include "tests/support/volume_machine.h"
#include "tools/qxtorture/torture.h"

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

// Stories in which a hung drive was reset, which had the controller ask it for its cache page again, and was then
// failed while that command reached it. Nothing would end the command, and the controller locked up half a minute
// later: in a run, and at the shutdown.
TEST(TortureStories, AHungDriveFailedWhileACommandReachesItLocksNothingUp)
{
    for (const u64 seed : {2003, 4654, 82}) {
        const torture::SeedReport report = torture::run_seed(seed, {});
        EXPECT_TRUE(report.passed) << "seed " << seed << ": " << report.failure;
    }
}

} // namespace
