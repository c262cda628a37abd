// A new volume waits for its first write, and the write path saves the configuration for that write. The writes after
// it save nothing more while they stay in zones already written: each costs its own drive writes and no others. The
// first write after every start saves too, and a power cut in that save costs no member its place.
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

// The first write after a start saves the configuration, one member after the other; the power goes during the save's
// write to the Nth member.
class FirstWriteCut : public test::VolumeMachineTest, public testing::WithParamInterface<u32> {};

TEST_P(FirstWriteCut, ACutInTheSaveOfTheFirstWriteAfterAStartKeepsEveryMember)
{
    const std::vector<u8> members = {0, 1, 2, 3};
    insert_drives(members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = members}));
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.set_surface_delay(0).ok()); });
    const Bytes kept = random_bytes(256 * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, kept));
    ASSERT_DONE(machine_.off());

    ASSERT_DONE(machine_.on());
    {
        sim::KernelLock lock;
        for (u8 bay : members) {
            machine_.disk_in(bay)->trace.clear();
            machine_.disk_in(bay)->tracing = true;
        }
    }
    const Bytes fresh = random_bytes(8 * SCSI_BLOCK_SIZE);
    machine_.cut_during_write(GetParam());
    const sim::BlockCommand unanswered{.write = true, .block = 1000, .blocks = 8, .out = fresh};
    const sim::Outcome cut =
        machine_.run([&] { sim::run_block_commands(*machine_.kernel().scsi().host(), 0, std::span(&unanswered, 1)); });
    ASSERT_TRUE(test::ended_in(cut, sim::Outcome::PowerLost));
    {
        sim::KernelLock lock;
        u32 writes = 0;
        u32 saves = 0;
        for (u8 bay : members) {
            for (const sim::DiskCommand& command : machine_.disk_in(bay)->trace) {
                writes += command.operation == sim::DiskOperation::Write;
                saves += command.operation == sim::DiskOperation::Write && command.block >= DATA_BLOCKS;
            }
            machine_.disk_in(bay)->tracing = false;
        }
        ASSERT_EQ(writes, GetParam());
        ASSERT_EQ(saves, GetParam()) << "the cut came in the save";
    }

    machine_.power_up();
    machine_.cut_during_write(0);
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(), testing::Not(testing::HasSubstr("[R]")));
    Bytes back(kept.size());
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_EQ(back, kept);
    Bytes in_flight(fresh.size());
    ASSERT_FALSE(read(0, 1000, in_flight));
    EXPECT_TRUE(std::ranges::all_of(in_flight, [](u8 byte) { return byte == 0; }) || in_flight == fresh)
        << "the unanswered write is neither old nor new";
}

INSTANTIATE_TEST_SUITE_P(Members, FirstWriteCut, testing::Values(1u, 2u, 3u, 4u));

} // namespace
