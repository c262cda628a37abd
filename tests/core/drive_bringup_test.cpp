// Bring-up of drives on the SATA board, as the log and the drives show it.
#include "tests/support/machine_fixture.h"

namespace {

class DriveBringUp : public testing::WithParamInterface<test::Schedule>, public test::MachineTest {
protected:
    DriveBringUp() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed}) {}
};
INSTANTIATE_ON_EVERY_SCHEDULE(DriveBringUp);

// The configuration takes the last 65,536 blocks of every drive; a smaller drive has no room for it, and is left out
// of the list of drives.
TEST_P(DriveBringUp, RefusesADriveTooSmallForTheConfigurationArea)
{
    machine_.insert(0, "big");
    machine_.insert(1, "small", {.blocks = 65535});
    machine_.insert(4, "least", {.blocks = 65536});
    ASSERT_DONE(machine_.on());
    const std::string log = machine_.serial_output();
    EXPECT_NE(log.find("Start Up Complete"), std::string::npos);
    EXPECT_EQ(log.find("LOCKUP"), std::string::npos);
    EXPECT_EQ(log.find("Fail device"), std::string::npos);
    EXPECT_NE(log.find("D000 p0|0x1 [??]P1I:00:00,Disk"), std::string::npos);
    EXPECT_EQ(log.find("D001 p0|0x1 [??]P2I:00:00,Disk"), std::string::npos);
    EXPECT_NE(log.find("D004 p0|0x1"), std::string::npos);
    ASSERT_DONE(machine_.off());
}

} // namespace
