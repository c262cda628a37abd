// A drive command that never ends is ended by its time-out: the drive is reset, and the command is answered.
#include "sim/kernel/scheduler.h"
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr u16 READ_TIMEOUT = 10; // seconds

// The first drive, as a pass-through names it.
sim::PassthruCommand read_first_block()
{
    sim::PassthruCommand command;
    command.address.device_high = 1;
    command.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    command.data_in = 512;
    command.timeout = READ_TIMEOUT;
    return command;
}

class HungCommand : public testing::WithParamInterface<test::Schedule>, public test::MachineTest {
protected:
    HungCommand() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed}) {}
};

INSTANTIATE_ON_EVERY_SCHEDULE(HungCommand);

TEST_P(HungCommand, IsRecoveredByResettingTheDrive)
{
    sim::Disk& disk = machine_.insert(0, "a");
    machine_.insert(1, "b");
    disk.raw(0, 1)[0] = 0x5A;
    ASSERT_DONE(machine_.on());

    disk.fail_next(sim::DiskFault::Hang, 1, sim::DiskOperation::Read);
    sim::PassthruAnswer answer;
    sim::Time sent;
    ASSERT_DONE(machine_.run([&] {
        {
            const sim::KernelLock lock;
            sent = machine_.now();
        }
        answer = sim::Management(machine_.kernel()).passthru(read_first_block());
    }));
    const sim::Duration took = machine_.now() - sent;
    EXPECT_EQ(disk.faults_pending(), 0U);
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.command_status, CISS_TIMEOUT);
    // It is answered after its time-out and the three seconds of the first stage, and long before the lockup. Time-outs
    // count whole heartbeats, so the first second may be short.
    EXPECT_GE(took, std::chrono::seconds(READ_TIMEOUT + 1));
    EXPECT_LT(took, 28s);
    EXPECT_THAT(machine_.serial_output(), HasSubstr(": RESET DEVICE\n"));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("D000 p0: reset succeeded\n"));
    EXPECT_THAT(machine_.serial_output(), testing::Not(HasSubstr("LOCKUP")));

    // The drive works again.
    ASSERT_DONE(machine_.run([&] { answer = sim::Management(machine_.kernel()).passthru(read_first_block()); }));
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.command_status, CISS_SUCCESS);
    ASSERT_EQ(answer.data.size(), 512U);
    EXPECT_EQ(answer.data[0], 0x5A);
    EXPECT_DONE(machine_.off());
}

} // namespace
