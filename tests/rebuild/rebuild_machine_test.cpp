// Rebuilds on a whole machine, judged by what a user sees: the volume's state and data, the controller's log, and the
// raw images. A spare is filled after a pull; pulling the target, or losing a second member, ends that rebuild; a
// rebuild whose progress could be lost in the target's write cache starts over after a power cut, and one whose drives
// may all cache goes on where it was; an unreadable source block never turns into wrong data.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::VolumeModel;
using testing::HasSubstr;
using testing::Not;

constexpr u64 DATA_BLOCKS = 8192;
// 256 stretches of 512 blocks.
constexpr u64 LARGE_DATA_BLOCKS = 131072;

size_t count_of(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

// A RAID 5 over bays 0 to 2 with the spare in bay 3, full of data.
class RebuildMachine : public test::VolumeMachineTest {
protected:
    // Pulls member 1 and lets its rebuild onto the slow spare run past a progress save, which must say whether it will
    // be taken up after a reset; then cuts the power and starts again, with the spare fast.
    void cut_a_long_rebuild(const std::string& if_reset)
    {
        // Slow enough that the rebuild is still running when ten minutes have passed since the last save.
        machine_.disk_in(3)->latency = 3s;
        machine_.pull(1);
        EXPECT_DONE(machine_.wait(660s));
        ASSERT_EQ(state(0), "REBUILDING");
        EXPECT_THAT(log(), testing::ContainsRegex("Rebuild progress U00 D003: 0x[0-9A-F]+ blocks remaining, "
                                                  "[0-9]+\\.[0-9]% complete \\(" +
                                                  if_reset + " if reset\\)"));
        machine_.cut();
        machine_.disk_in(3)->latency = 100us;
        ASSERT_DONE(machine_.on());
    }

    // False after a failed expectation.
    bool make_volume(u64 data_blocks = DATA_BLOCKS)
    {
        insert_drives({0, 1, 2, 3}, data_blocks);
        if (!test::is_done(machine_.on()) ||
            !create({.level = FT_RAID5, .members = {0, 1, 2}, .spares = {3}, .strip = 16}))
            return false;
        model_ = std::make_unique<VolumeModel>(volume_blocks(0));
        fill(0, *model_);
        return true;
    }

    // Pulls member 1 with a slow spare, so that the rebuild onto it is still running afterwards.
    void pull_during_slow_rebuild()
    {
        machine_.disk_in(3)->latency = 100ms;
        machine_.pull(1);
        EXPECT_DONE(machine_.wait(500ms));
    }

    // Waits in small steps until the volume is in `state`, for at most `limit`.
    bool wait_for_state(const std::string& wanted, sim::Duration limit)
    {
        for (sim::Duration waited{}; waited < limit; waited += 100ms) {
            if (state(0) == wanted)
                return true;
            EXPECT_DONE(machine_.wait(100ms));
        }
        return state(0) == wanted;
    }

    std::string log() const { return machine_.serial_output(); }

    // Waits in small steps until the controller's log says `text`, for at most `limit`.
    bool wait_for_log(const std::string& text, sim::Duration limit)
    {
        for (sim::Duration waited{}; waited < limit && log().find(text) == std::string::npos; waited += 100ms)
            EXPECT_DONE(machine_.wait(100ms));
        return log().find(text) != std::string::npos;
    }

    std::unique_ptr<VolumeModel> model_;
};

TEST_F(RebuildMachine, ASpareIsFilledAfterAPullAndHoldsTheMembersData)
{
    ASSERT_TRUE(make_volume());
    VolumeModel* model = model_.get();
    const Bytes pulled = [&] {
        const auto raw = machine_.disk_in(1)->raw(0, DATA_BLOCKS);
        return Bytes(raw.begin(), raw.end());
    }();
    machine_.pull(1);
    ASSERT_TRUE(wait_for_state("OK", 60s)) << state(0);
    EXPECT_THAT(log(), HasSubstr("Starting rebuild U00 D003 ibc=512\n"));
    EXPECT_THAT(log(), HasSubstr("Ending rebuild U00 D003 status=0x0\n"));
    const auto spare = machine_.disk_in(3)->raw(0, DATA_BLOCKS);
    EXPECT_FALSE(test::first_difference(spare, pulled));
    expect_holds(0, *model);
    EXPECT_DONE(machine_.off());
}

TEST_F(RebuildMachine, PullingTheTargetFromADegradedVolumeEndsTheRebuildAsAFailedWrite)
{
    ASSERT_TRUE(make_volume());
    VolumeModel* model = model_.get();
    pull_during_slow_rebuild();
    ASSERT_EQ(state(0), "REBUILDING");
    machine_.pull(3);
    EXPECT_TRUE(wait_for_log("Ending rebuild U00 D003 status=0x8\n", 10s)) << log();
    EXPECT_EQ(state(0), "DEGRADED");
    // The hot removal failed it; the rebuild does not fail it again.
    EXPECT_EQ(count_of(log(), "Fail device: D003 "), 1U) << log();
    expect_holds(0, *model);
    EXPECT_DONE(machine_.off());
}

TEST_F(RebuildMachine, LosingASecondMemberEndsTheRebuildAsNoLongerPossible)
{
    ASSERT_TRUE(make_volume());
    pull_during_slow_rebuild();
    ASSERT_EQ(state(0), "REBUILDING");
    machine_.pull(2);
    EXPECT_TRUE(wait_for_log("Ending rebuild U00 D003 status=0x10\n", 10s)) << log();
    EXPECT_EQ(state(0), "FAILED");
    // The spare was never failed: it has nothing to do with the loss.
    EXPECT_EQ(count_of(log(), "Fail device: D003 "), 0U) << log();
    Bytes back(size_t{64} * SCSI_BLOCK_SIZE);
    EXPECT_TRUE(read(0, 0, back).has_value());
    EXPECT_DONE(machine_.off());
}

TEST_F(RebuildMachine, ARebuildWhoseProgressTheTargetsCacheMayLoseStartsOverAfterAPowerCut)
{
    ASSERT_TRUE(make_volume(LARGE_DATA_BLOCKS));
    VolumeModel* model = model_.get();
    // The controller lets the target cache its writes while it is rebuilt, so the progress is not kept.
    cut_a_long_rebuild("will START OVER");
    ASSERT_TRUE(wait_for_state("OK", 60s)) << state(0);
    EXPECT_THAT(log(), Not(HasSubstr("Resuming rebuild")));
    EXPECT_THAT(log(), HasSubstr("Starting rebuild U00 D003 ibc=512\n"));
    expect_holds(0, *model);
    EXPECT_DONE(machine_.off());
}

// With the drive caches allowed, every member caches what it takes, and the target is flushed before its progress is
// kept. The configuration that the saves wrote meanwhile must be out of the other members' caches too, or the cut
// leaves them older than the target, and the volume is taken for one whose drives were swapped.
TEST_F(RebuildMachine, WithDriveCachesAllowedARebuildCutShortGoesOnFromItsProgress)
{
    ASSERT_TRUE(make_volume(LARGE_DATA_BLOCKS));
    VolumeModel* model = model_.get();
    ASSERT_DONE(machine_.off());
    allow_drive_write_caches({0, 1, 2, 3});
    ASSERT_DONE(machine_.on());
    ASSERT_EQ(state(0), "OK");
    ASSERT_TRUE(machine_.disk_in(0)->write_cache_enabled());

    cut_a_long_rebuild("will continue");
    EXPECT_THAT(log(), HasSubstr("Resuming rebuild of U00 D003"));
    ASSERT_TRUE(wait_for_state("OK", 60s)) << state(0);
    expect_holds(0, *model);
    EXPECT_DONE(machine_.off());
}

TEST_F(RebuildMachine, AnUnreadableSourceBlockNeverBecomesWrongData)
{
    ASSERT_TRUE(make_volume());
    VolumeModel* model = model_.get();
    machine_.disk_in(0)->spoil(100);
    machine_.pull(1);
    EXPECT_DONE(machine_.wait(30s));
    EXPECT_THAT(log(), HasSubstr("Ending rebuild U00 D003 status="));

    // The operator asks again, and the controller looks once more; it does not start over and over by itself.
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.start_rebuild().ok()); });
    EXPECT_DONE(machine_.wait(30s));
    EXPECT_LE(count_of(log(), "Starting rebuild U00 D003 "), 2U) << log();

    // What no drive holds any more reads as an error; everything else reads back right.
    const u64 row_blocks = 32;
    for (u64 block = 0; block < model->blocks(); block += row_blocks) {
        Bytes back(row_blocks * SCSI_BLOCK_SIZE);
        if (!read(0, block, back)) {
            EXPECT_FALSE(test::first_difference(back, model->at(block, row_blocks))) << "block " << block;
        }
    }
    EXPECT_DONE(machine_.off());
}

// Host reads and writes all over the volume while a member is rebuilt onto the spare, however the contexts
// interleave.
class RebuildUnderLoad : public test::VolumeMachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    RebuildUnderLoad() : VolumeMachineTest(GetParam()) {}
};

INSTANTIATE_ON_EVERY_SCHEDULE(RebuildUnderLoad);

TEST_P(RebuildUnderLoad, TheDataHoldsThroughThePullAndTheRebuild)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID5, .members = {0, 1, 2}, .spares = {3}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.disk_in(3)->latency = 2ms; // so that the rebuild is still going while the host works
    machine_.pull(1);
    for (u32 round = 0; round < 8; round++)
        exercise(0, model, 1);
    for (u32 waited = 0; waited < 600 && state(0) != "OK"; waited++)
        EXPECT_DONE(machine_.wait(100ms));
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Ending rebuild U00 D003 status=0x0\n"));
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());

    // Every row's parity agrees with its data on the drives, the rebuilt one among them.
    const auto a = machine_.disk_in(0)->raw(0, DATA_BLOCKS);
    const auto c = machine_.disk_in(2)->raw(0, DATA_BLOCKS);
    const auto spare = machine_.disk_in(3)->raw(0, DATA_BLOCKS);
    size_t wrong = 0;
    for (size_t i = 0; i < a.size(); i++)
        wrong += (a[i] ^ c[i] ^ spare[i]) != 0;
    EXPECT_EQ(wrong, 0U);
}

} // namespace
