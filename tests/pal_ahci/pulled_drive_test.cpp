// A drive pulled while the controller runs: every command to it ends, the drive is failed, and nothing is left behind.
// A drive put back is brought up again once it has settled.
#include "sim/kernel/scheduler.h"
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/ahci.h"

#include <gmock/gmock.h>

#include <functional>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr u8 CHECK_CONDITION = 0x02;
constexpr u8 ILLEGAL_REQUEST = 0x05;
constexpr u8 LOGICAL_UNIT_NOT_SUPPORTED = 0x25;

// Drive `index` as a pass-through names it; a time-out of 0 is none.
sim::PassthruCommand read_first_block(u32 index, u16 timeout = 0)
{
    sim::PassthruCommand command;
    command.address.device_low = static_cast<u8>(index);
    command.address.device_high = 1;
    command.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    command.data_in = 512;
    command.timeout = timeout;
    return command;
}

// The answer of a controller that no longer has the drive.
void expect_refused(const sim::PassthruAnswer& answer)
{
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.command_status, CISS_TARGET_STATUS);
    EXPECT_EQ(answer.scsi_status, CHECK_CONDITION);
    ASSERT_GE(answer.sense.size(), 14U);
    EXPECT_EQ(answer.sense[2] & 0x0F, ILLEGAL_REQUEST);
    EXPECT_EQ(answer.sense[12], LOGICAL_UNIT_NOT_SUPPORTED);
}

class PulledDrive : public testing::WithParamInterface<test::Schedule>, public test::MachineTest {
protected:
    PulledDrive() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed}) {}

    // The clock, read from a context while others run.
    sim::Time now_in_context()
    {
        const sim::KernelLock lock;
        return machine_.now();
    }

    void SetUp() override
    {
        machine_.insert(0, "a").raw(0, 1)[0] = 0x5A;
        machine_.insert(1, "b").raw(0, 1)[0] = 0xB1;
        ASSERT_DONE(machine_.on());
    }

    sim::PassthruAnswer passthru(const sim::PassthruCommand& command)
    {
        sim::PassthruAnswer answer;
        EXPECT_DONE(machine_.run([&] { answer = sim::Management(machine_.kernel()).passthru(command); }));
        return answer;
    }

    // The other drive is not disturbed by the pull.
    void expect_other_drive_works()
    {
        const sim::PassthruAnswer answer = passthru(read_first_block(1, 10));
        EXPECT_EQ(answer.command_status, CISS_SUCCESS);
        ASSERT_EQ(answer.data.size(), 512U);
        EXPECT_EQ(answer.data[0], 0xB1);
    }

    void expect_failed_for_removal()
    {
        EXPECT_THAT(machine_.serial_output(), HasSubstr("Device hot removed in port 0\n"));
        EXPECT_THAT(machine_.serial_output(), HasSubstr("Fail device: D000 PR=0x00000000 - reason code 0x14"));
        EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("LOCKUP")));
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(PulledDrive);

// Without a time-out of its own such a command used to wait for ever in the drive's queue.
TEST_P(PulledDrive, IsFailedAndACommandToItLaterIsRefused)
{
    machine_.pull(0);
    ASSERT_DONE(machine_.wait(5s));

    expect_refused(passthru(read_first_block(0)));
    expect_failed_for_removal();
    expect_other_drive_works();
    EXPECT_DONE(machine_.off());
}

TEST_P(PulledDrive, EndsTheCommandsThatTheDriveHolds)
{
    constexpr u16 TIMEOUT = 30;
    machine_.disk("a").fail_next(sim::DiskFault::Hang, 2, sim::DiskOperation::Read);
    sim::PassthruAnswer first;
    sim::PassthruAnswer second;
    sim::Time pulled;
    sim::Time answered;
    ASSERT_DONE(machine_.run([&] {
        const auto send = [&](sim::PassthruAnswer& answer) {
            answer = sim::Management(machine_.kernel()).passthru(read_first_block(0, TIMEOUT));
        };
        test::run_in_parallel({[&] { send(first); }, [&] { send(second); },
                               [&] {
                                   msleep(2000);
                                   pulled = now_in_context();
                                   machine_.pull(0);
                               }});
        answered = now_in_context();
    }));

    // They end with the pull, not by the time-out road.
    EXPECT_LT(answered - pulled, std::chrono::seconds(TIMEOUT));
    for (const sim::PassthruAnswer* answer : {&first, &second}) {
        EXPECT_EQ(answer->error, 0);
        EXPECT_EQ(answer->command_status, CISS_ABORTED);
    }
    ASSERT_DONE(machine_.wait(5s));
    expect_refused(passthru(read_first_block(0)));
    expect_failed_for_removal();
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("RESET DEVICE")));
    EXPECT_DONE(machine_.off());
}

// Under some schedules the command is queued before the removal is handled, under others after.
TEST_P(PulledDrive, EndsACommandSentAsItGoes)
{
    sim::PassthruAnswer answer;
    ASSERT_DONE(machine_.run([&] {
        machine_.pull(0);
        answer = sim::Management(machine_.kernel()).passthru(read_first_block(0));
    }));
    EXPECT_EQ(answer.error, 0);
    EXPECT_NE(answer.command_status, CISS_SUCCESS);
    ASSERT_DONE(machine_.wait(5s));
    expect_failed_for_removal();
    EXPECT_DONE(machine_.off());
}

TEST_P(PulledDrive, PutBackAnswersAgainOnceItHasSettled)
{
    machine_.pull(0);
    ASSERT_DONE(machine_.wait(5s));
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.wait(30s));

    EXPECT_THAT(machine_.serial_output(), HasSubstr("Device hot added in port 0\n"));
    expect_failed_for_removal();
    const sim::PassthruAnswer answer = passthru(read_first_block(0, 10));
    EXPECT_EQ(answer.command_status, CISS_SUCCESS);
    ASSERT_EQ(answer.data.size(), 512U);
    EXPECT_EQ(answer.data[0], 0x5A);
    expect_other_drive_works();
    ASSERT_DONE(machine_.off());
}

// A COMRESET clears the port's link changes, so a drive pulled while one runs raises no interrupt that tells of it.
// The port finds the drive gone once the reset's wait is over; without that its bay would never take a new drive.
// How long a read with a time-out of `timeout` seconds takes to be answered on a lone drive once `arm` has set up its
// fault; `trace` is the line that shows the fault took the path the sweep aims at.
sim::Duration time_to_answer(const std::function<void(sim::Machine&)>& arm, u16 timeout, const char* trace)
{
    sim::Machine machine;
    machine.insert(0, "a");
    EXPECT_DONE(machine.on());
    arm(machine);
    sim::Duration taken{};
    EXPECT_DONE(machine.run([&] {
        const sim::Time sent = machine.now();
        sim::Management(machine.kernel()).passthru(read_first_block(0, timeout));
        taken = machine.now() - sent;
    }));
    EXPECT_THAT(machine.log() + machine.serial_output(), HasSubstr(trace));
    EXPECT_DONE(machine.off());
    return taken;
}

void overflow(sim::Machine& machine)
{
    machine.ahci().port(0).fail_next(PORT_IRQ_OVERFLOW);
}

void hung_read(sim::Machine& machine)
{
    machine.disk("a").fail_next(sim::DiskFault::Hang, 1, sim::DiskOperation::Read);
}

// The drive put in the bay after the pull, marked 0xB0 in its first byte, answers the host.
void expect_new_drive_read(sim::Machine& machine, sim::Duration pull_at)
{
    sim::PassthruAnswer answer;
    ASSERT_DONE(machine.run([&] { answer = sim::Management(machine.kernel()).passthru(read_first_block(0, 10)); }));
    EXPECT_EQ(answer.command_status, CISS_SUCCESS) << "pulled at " << pull_at;
    ASSERT_EQ(answer.data.size(), 512U);
    EXPECT_EQ(answer.data[0], 0xB0);
}

// The reset follows an overflow by the start-retry delay; the pulls sweep the moments just before the read that it
// brings back ends.
TEST(PulledDuringComReset, IsTakenForRemovedAndItsBayTakesANewDrive)
{
    const sim::Duration answered = time_to_answer(overflow, 10, "COM Reset has immediately cleared the problem.");
    u32 pulls_during_reset = 0;
    for (sim::Duration pull_at = answered - 4ms; pull_at <= answered; pull_at += 250us) {
        sim::Machine machine;
        machine.insert(0, "a");
        ASSERT_DONE(machine.on());
        overflow(machine);
        ASSERT_DONE(machine.run([&] {
            test::run_in_parallel({[&] { sim::Management(machine.kernel()).passthru(read_first_block(0, 10)); },
                                   [&] {
                                       const auto us = std::chrono::duration_cast<std::chrono::microseconds>(pull_at);
                                       msleep(static_cast<u32>(us.count() / 1000));
                                       udelay(static_cast<u32>(us.count() % 1000));
                                       machine.pull(0);
                                   }});
        }));
        ASSERT_DONE(machine.wait(5s));
        // Only a drive that left while the reset ran leaves it unanswered; one pulled before is removed at once.
        pulls_during_reset += machine.log().find("COM Reset did not immediately clear") != std::string::npos;
        const auto said = [&](const char* line) { return machine.serial_output().find(line) != std::string::npos; };
        EXPECT_TRUE(said("Device hot removed in port 0\n")) << "pulled at " << pull_at;

        machine.insert(0, "b").raw(0, 1)[0] = 0xB0;
        ASSERT_DONE(machine.wait(30s));
        EXPECT_TRUE(said("Device hot added in port 0\n")) << "pulled at " << pull_at;
        expect_new_drive_read(machine, pull_at);
        EXPECT_DONE(machine.off());
    }
    // Some of the pulls must have met the reset, or the sweep shows nothing.
    EXPECT_NE(pulls_during_reset, 0U);
}

// A device reset stops the port and starts it again. A drive pulled while it runs raised an interrupt that waits for
// the reset to end; starting the port must leave the link change for it, or the drive would stay attached until a
// COMRESET, and a new drive put in the bay meanwhile would never be noticed. The reset follows the time-out of
// a hung read; the pulls sweep the moments just before the read is answered.
TEST(PulledDuringDeviceReset, IsTakenForRemovedAndItsBayTakesADriveSoonPutIn)
{
    const sim::Duration answered = time_to_answer(hung_read, 5, "D000 p0: reset succeeded");
    u32 pulls_during_reset = 0;
    for (sim::Duration pull_at = answered - 8us; pull_at <= answered - 4us; pull_at += 20ns) {
        sim::Machine machine;
        machine.insert(0, "a");
        ASSERT_DONE(machine.on());
        hung_read(machine);
        ASSERT_DONE(machine.run([&] {
            test::run_in_parallel({[&] { sim::Management(machine.kernel()).passthru(read_first_block(0, 5)); },
                                   [&] {
                                       sim::Scheduler::instance().pause(pull_at, "the pull");
                                       machine.pull(0);
                                       msleep(200);
                                       machine.insert(0, "b").raw(0, 1)[0] = 0xB0;
                                   }});
        }));
        ASSERT_DONE(machine.wait(30s));
        const auto said = [&](const char* line) { return machine.serial_output().find(line) != std::string::npos; };
        pulls_during_reset += said("D000 p0: reset succeeded");
        EXPECT_TRUE(said("Device hot removed in port 0\n")) << "pulled at " << pull_at;
        EXPECT_TRUE(said("Device hot added in port 0\n")) << "pulled at " << pull_at;
        expect_new_drive_read(machine, pull_at);
        EXPECT_DONE(machine.off());
    }
    // Some of the pulls must have come while the reset ran, or the sweep shows nothing.
    EXPECT_NE(pulls_during_reset, 0U);
}

} // namespace
