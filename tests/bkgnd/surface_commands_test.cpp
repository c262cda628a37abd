// SENSE_SURFACE and SET_SURFACE_DELAY as the management tools see them: the shape of the report without a
// configuration, each unit's status and figures before and after its initialisation, and the delay, which is kept over
// a restart, counts as host activity and turns the scan off at 0.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr u64 DATA_BLOCKS = 1024;

class SurfaceCommands : public test::VolumeMachineTest {
protected:
    surface_status_reply sense()
    {
        std::optional<surface_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_surface(); });
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(surface_status_reply{});
    }

    sim::BmicAnswer set_delay(u16 tenths)
    {
        sim::BmicAnswer answer;
        with_tools([&](sim::Management& tools) { answer = tools.set_surface_delay(tenths); });
        return answer;
    }
};

TEST_F(SurfaceCommands, WithoutAConfigurationTheReportHasOnlyItsShapeAndTheDelayCannotBeSet)
{
    ASSERT_DONE(machine_.on());
    const surface_status_reply reply = sense();
    EXPECT_EQ(reply.reply_length, 3618u);
    EXPECT_EQ(reply.unit_entries, 64);
    EXPECT_EQ(reply.drive_entries, 32);
    EXPECT_EQ(reply.extended_arrays_offset, 1442u);
    EXPECT_EQ(reply.current_volume, 0xFFFF);
    // Nothing else: not the delay, nor the table of offsets.
    surface_status_reply shape{};
    shape.reply_length = 3618;
    shape.unit_entries = 64;
    shape.drive_entries = 32;
    shape.extended_arrays_offset = 1442;
    shape.current_volume = 0xFFFF;
    EXPECT_EQ(std::memcmp(&reply, &shape, sizeof(reply)), 0);

    const sim::BmicAnswer refused = set_delay(600);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.passthru.scsi_status, SCSI_STATUS_CHECK_CONDITION);
    ASSERT_GE(refused.passthru.sense.size(), 3u);
    EXPECT_EQ(refused.passthru.sense[2] & 0x0F, SENSE_MEDIUM_ERROR);
    EXPECT_DONE(machine_.off());
}

TEST_F(SurfaceCommands, EachUnitsStatusAndFiguresBeforeAndAfterItsInitialisation)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = {0, 1, 2}, .strip = 16, .blocks = 1024}));
    ASSERT_TRUE(create({.unit = 5, .level = FT_RAID1, .members = {0, 1}, .strip = 16, .blocks = 128}));

    surface_status_reply reply = sense();
    EXPECT_EQ(reply.surface_delay, 150);
    EXPECT_EQ(reply.extended_surface_status_offset, 1442u);
    EXPECT_EQ(reply.extended_current_block_offset, 2978u);
    EXPECT_EQ(reply.drive_inconsistencies_repaired_offset, 3490u);
    // Both wait for their first write; the RAID 5 is a parity level. Unit 5 is in both narrow status arrays too.
    EXPECT_EQ(reply.extended_surface_status[0], 0x0C);
    EXPECT_EQ(reply.extended_surface_status[5], 0x04);
    EXPECT_EQ(reply.first_unit_status[5], 0x04);
    EXPECT_EQ(reply.unit_status[5], 0x04);
    // An unused unit has nothing.
    EXPECT_EQ(reply.extended_surface_status[1], 0);

    const Bytes data = random_bytes(64 * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, data));
    ASSERT_FALSE(write(5, 0, data));
    ASSERT_DONE(machine_.wait(60s));
    reply = sense();
    for (u8 unit : {0, 5}) {
        EXPECT_EQ(reply.extended_surface_status[unit] & 0x07, SURFACE_INIT_COMPLETE) << int(unit);
        EXPECT_GE(reply.extended_pass_count[unit], 1u) << int(unit);
        EXPECT_EQ(reply.pass_count[unit], reply.extended_pass_count[unit]) << int(unit);
        EXPECT_EQ(reply.extended_controller_resets[unit], 0) << int(unit);
    }
    EXPECT_EQ(reply.extended_surface_status[0], 0x09);
    EXPECT_EQ(reply.current_volume, 0xFFFF);
    EXPECT_EQ(reply.initialization_percent_complete, 0);
    EXPECT_EQ(reply.extended_pass_count[1], 0u);
    EXPECT_DONE(machine_.off());
}

TEST_F(SurfaceCommands, TheDelayIsKeptOverARestartCountsAsHostActivityAndZeroTurnsTheScanOff)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    ASSERT_FALSE(write(0, 0, random_bytes(8 * SCSI_BLOCK_SIZE)));
    ASSERT_DONE(machine_.wait(60s));

    EXPECT_TRUE(set_delay(600).ok());
    ASSERT_DONE(machine_.wait(1s));
    surface_status_reply reply = sense();
    EXPECT_EQ(reply.surface_delay, 600);
    // The host was active just now: it must stay idle for about the whole new delay.
    EXPECT_GT(reply.timer_remaining, 550);
    EXPECT_LE(reply.timer_remaining, 600);

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(sense().surface_delay, 600);

    EXPECT_TRUE(set_delay(0).ok());
    const u32 passes = sense().extended_pass_count[0];
    ASSERT_DONE(machine_.wait(120s));
    reply = sense();
    EXPECT_EQ(reply.surface_delay, 0);
    EXPECT_EQ(reply.timer_remaining, 0);
    EXPECT_EQ(reply.extended_pass_count[0], passes);

    // And back on with the shortest delay, the scan runs again.
    EXPECT_TRUE(set_delay(1).ok());
    for (u32 waited = 0; waited < 120 && sense().extended_pass_count[0] == passes; waited += 5)
        ASSERT_DONE(machine_.wait(5s));
    EXPECT_GT(sense().extended_pass_count[0], passes);
    EXPECT_DONE(machine_.off());
}

} // namespace
