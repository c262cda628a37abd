// A SAS drive that sanitizes itself, on the SAS board: a block erase that a power cut interrupted is taken up at the
// next start, watched to its end although the drive was stopped meanwhile, and the drive comes back erased and kept
// offline; an abort of the command that started it does not stop it.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr u64 BLOCKS = 0x20000;

ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index + LUN_DEVICE_BIAS);
    address.device_high = static_cast<u8>(((index + LUN_DEVICE_BIAS) >> 8) & LUN_BUS_MASK);
    return address;
}

class SasSanitize : public test::VolumeMachineTest {
protected:
    SasSanitize() : VolumeMachineTest({}, sim::Board::Sas) {}
};

TEST_F(SasSanitize, ASanitizeCutByThePowerIsTakenUpAndWatchedToItsEnd)
{
    machine_.insert(0, "d0", {.blocks = BLOCKS, .solid_state = true, .interface = sim::DiskInterface::Sas});
    machine_.insert(1, "d1", {.blocks = BLOCKS, .interface = sim::DiskInterface::Sas});
    std::ranges::fill(machine_.disk_in(0)->raw(100, 8), 0x5A);
    ASSERT_DONE(machine_.on());

    // The host has the drive erase itself: SANITIZE, BLOCK ERASE, answered at once.
    with_tools([](sim::Management& tools) {
        const sim::PassthruAnswer started =
            tools.passthru({.address = drive_address(0), .cdb = {0x48, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(started.error, 0);
        EXPECT_EQ(started.command_status, CISS_SUCCESS);
    });
    ASSERT_DONE(machine_.wait(2s));
    machine_.cut();

    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Drive=D000 is resuming its sanitize operation!"));
    ASSERT_DONE(machine_.wait(60s));
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("Drive D000 goes offline after sanitizing"));
    EXPECT_THAT(serial, HasSubstr("D000 Physical drive erase complete"));
    const std::span<u8> erased = machine_.disk_in(0)->raw(100, 8);
    EXPECT_TRUE(std::ranges::all_of(erased, [](u8 byte) { return byte == 0; }));

    // The other drive served on all the while.
    with_tools([](sim::Management& tools) {
        const sim::PassthruAnswer ready = tools.passthru({.address = drive_address(1), .cdb = {0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(ready.command_status, CISS_SUCCESS);
    });
    EXPECT_DONE(machine_.off());
}

// A sanitize that the host waits for is ended by the controller when the host's time runs out; the drive's sanitize is
// not: it goes on, the next start takes it up, and it runs to its end.
TEST_F(SasSanitize, ASanitizeOutlastsTheAbortOfItsCommand)
{
    machine_.insert(0, "d0", {.blocks = BLOCKS, .solid_state = true, .interface = sim::DiskInterface::Sas});
    machine_.insert(1, "d1", {.blocks = BLOCKS, .interface = sim::DiskInterface::Sas});
    machine_.disk_in(0)->sanitize_time = 30s;
    std::ranges::fill(machine_.disk_in(0)->raw(100, 8), 0x5A);
    ASSERT_DONE(machine_.on());

    with_tools([](sim::Management& tools) {
        const sim::PassthruAnswer started = tools.passthru(
            {.address = drive_address(0), .cdb = {0x48, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, .timeout = 2}); // not IMMED
        EXPECT_EQ(started.error, 0);
        EXPECT_NE(started.command_status, CISS_SUCCESS) << "the command was ended";
        const sim::PassthruAnswer sense =
            tools.passthru({.address = drive_address(0), .cdb = {0x03, 0, 0, 0, 18, 0}, .data_in = 18});
        ASSERT_EQ(sense.data.size(), 18u);
        EXPECT_EQ(sense.data[2] & 0x0F, 0x02);
        EXPECT_EQ(sense.data[12], 0x04);
        EXPECT_EQ(sense.data[13], 0x1B) << "the sanitize goes on";
    });
    machine_.cut();

    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Drive=D000 is resuming its sanitize operation!"));
    ASSERT_DONE(machine_.wait(60s));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("D000 Physical drive erase complete"));
    const std::span<u8> erased = machine_.disk_in(0)->raw(100, 8);
    EXPECT_TRUE(std::ranges::all_of(erased, [](u8 byte) { return byte == 0; }));
    EXPECT_DONE(machine_.off());
}

// A drive that has sanitized itself stays out of service across restarts, until it is inserted again.
TEST_F(SasSanitize, AnErasedDriveStaysOutOfServiceUntilItIsInsertedAgain)
{
    machine_.insert(0, "d0", {.blocks = BLOCKS, .solid_state = true, .interface = sim::DiskInterface::Sas});
    for (u8 bay : {1, 2, 3})
        machine_.insert(bay, "d" + std::to_string(bay), {.blocks = BLOCKS, .interface = sim::DiskInterface::Sas});
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID5, .members = {1, 2, 3}}));
    with_tools([](sim::Management& tools) {
        tools.passthru({.address = drive_address(0), .cdb = {0x48, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}});
    });
    ASSERT_DONE(machine_.wait(2s));
    machine_.cut();
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.wait(60s));
    ASSERT_THAT(machine_.serial_output(), HasSubstr("Drive D000 goes offline after sanitizing"));
    ASSERT_DONE(machine_.off());

    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Taking drive offline: D000 - offline reason code 0x80"));
    EXPECT_THAT(machine_.serial_output(), testing::Not(HasSubstr("resuming its sanitize")));

    machine_.pull(0);
    ASSERT_DONE(machine_.wait(10s));
    machine_.insert(0, "d0");
    ASSERT_DONE(machine_.wait(30s));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Erase state cleared (reason 103), physical drive D000"));
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), testing::Not(HasSubstr("Taking drive offline: D000")));
    EXPECT_DONE(machine_.off());
}

} // namespace
