// A drive pulled while the controller runs: every command to it ends, the drive is failed, and nothing is left behind.
// A drive put back is brought up again once it has settled.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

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
                                   pulled = machine_.now();
                                   machine_.pull(0);
                               }});
        answered = machine_.now();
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

} // namespace
