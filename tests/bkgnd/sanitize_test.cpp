// A SAS drive that sanitizes itself, on the SAS board: a block erase that a power cut interrupted is taken up at the
// next start, watched to its end although the drive was stopped meanwhile, and the drive comes back erased and kept
// offline.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <algorithm>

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

} // namespace
