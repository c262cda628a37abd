// A member of a mirror that is pulled and put back while the controller runs: it comes back to be rebuilt, and the
// rebuild gives it what was written while it was away. A drive too small to take its place is failed.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;

constexpr u64 DRIVE_BLOCKS = 4096;
constexpr u64 BLOCKS = 256;

// Whether the drive was asked to read any of the volume's first blocks.
bool read_data(const sim::Disk& disk)
{
    return std::ranges::any_of(disk.trace, [](const sim::DiskCommand& command) {
        return command.operation == sim::DiskOperation::Read && command.block < BLOCKS;
    });
}

class HotPlugVolume : public test::VolumeMachineTest {
protected:
    struct member_states {
        u32 failed = 0;
        u32 rebuilding = 0;
    };

    // As the controller reports them, a bit for each drive.
    member_states members_of(u8 unit)
    {
        member_states states;
        with_tools([&](sim::Management& tools) {
            const std::optional<unit_status_reply> status = tools.sense_unit_status(unit);
            ASSERT_TRUE(status);
            states = {status->failed_drive_map.drives, status->rebuilding_drive_map.drives};
        });
        return states;
    }
};

TEST_F(HotPlugVolume, AMirrorMemberPutBackIsRebuiltWithWhatWasWrittenMeanwhile)
{
    insert_drives({0, 1}, DRIVE_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    const test::Bytes before = random_bytes(BLOCKS * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, before));

    // Both halves serve reads while both are there.
    sim::Disk& returning = *machine_.disk_in(1);
    returning.tracing = true;
    test::Bytes back(before.size());
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_TRUE(back == before);
    ASSERT_TRUE(read_data(returning)) << "the mirror reads only one half, so this test would show nothing";

    machine_.pull(1);
    ASSERT_DONE(machine_.wait(5s));
    EXPECT_EQ(members_of(0).failed, 0b10u);
    const test::Bytes after = random_bytes(BLOCKS * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, after));

    machine_.insert(1, returning.name());
    ASSERT_DONE(machine_.wait(20s));
    EXPECT_THAT(machine_.serial_output(), testing::HasSubstr("Device hot added in port 1"));
    EXPECT_THAT(machine_.serial_output(), testing::HasSubstr("Ending rebuild U00 D001 status=0x0"));
    const member_states back_in = members_of(0);
    EXPECT_EQ(back_in.failed, 0u);
    EXPECT_EQ(back_in.rebuilding, 0u);
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_TRUE(back == after);
    EXPECT_TRUE(std::ranges::equal(returning.raw(0, BLOCKS), after)) << "the rebuild brought it up to date";
    ASSERT_DONE(machine_.off());
}

TEST_F(HotPlugVolume, ADrivePutInForAMemberThatIsTooSmallIsFailed)
{
    insert_drives({0, 1}, DRIVE_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    machine_.pull(1);
    ASSERT_DONE(machine_.wait(5s));

    machine_.insert(1, "small", {.blocks = DRIVE_BLOCKS / 2 + test::METADATA_BLOCKS});
    ASSERT_DONE(machine_.wait(20s));
    EXPECT_THAT(machine_.serial_output(),
                testing::ContainsRegex("Fail device: D001 PR=0x[0-9A-Fa-f]+ - reason code 0x12 "));
    const member_states states = members_of(0);
    EXPECT_EQ(states.failed, 0b10u);
    EXPECT_EQ(states.rebuilding, 0u);
    ASSERT_DONE(machine_.off());
}

} // namespace
