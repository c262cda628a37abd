// The backup-power PIC at the start of a machine with the cache adapter: its status and firmware version are shown,
// and a PIC left in its bootloader (an update that did not finish) keeps the flash-backed cache from being trusted,
// while the controller still starts.
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using testing::HasSubstr;
using testing::Not;

class BackupPic : public test::MachineTest {
protected:
    BackupPic() : MachineTest({.board = sim::Board::SataCache}) { machine_.insert(0, "d0", {.blocks = 0x20000}); }
};

TEST_F(BackupPic, TheStartShowsTheSuperCapacitorAndTheRunningFirmware)
{
    machine_.cache_module().pic.version = 23;
    machine_.cache_module().pic.subversion = 7;
    EXPECT_DONE(machine_.on());
    const std::string& serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("  Super-cap Status:\n"));
    EXPECT_THAT(serial, HasSubstr("    Super-cap is attached\n"));
    // A module starts with its capacitor empty.
    EXPECT_THAT(serial, HasSubstr("    Super-cap charge is low. Super-cap is charging.\n"));
    EXPECT_THAT(serial, HasSubstr("  PIC running firmware version 23, subversion 07\n"));
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));
}

TEST_F(BackupPic, APicInItsBootloaderIsReportedAndTheStartGoesOn)
{
    machine_.cache_module().pic.in_bootloader = true;
    EXPECT_DONE(machine_.on());
    const std::string& serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("FBWC - fbwcflsh_verify_pic_loaded_image: PIC image id 0x53\n"));
    EXPECT_THAT(serial, HasSubstr("FAILED: FBWC - PIC device stuck in bootloader.\n"));
    EXPECT_THAT(serial, Not(HasSubstr("Super-cap Status")));
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));
}

} // namespace
