// The debug console as the host reaches it: lines written to the proc file are answered in the controller's log, also
// after DROP_DEAD has locked the controller up.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

#include <optional>

namespace test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr int REFUSED = -14; // EFAULT, as the proc file answers a text that cannot be taken

class ProcConsole : public MachineTest {
protected:
    void SetUp() override
    {
        machine_.insert(0, "first");
        machine_.insert(1, "second");
        ASSERT_DONE(machine_.on());
        management_.emplace(machine_.kernel());
    }

    // What the controller logged after `before`.
    std::string logged_since(const std::string& before) { return machine_.serial_output().substr(before.size()); }

    std::optional<sim::Management> management_;
};

TEST_F(ProcConsole, AnswersProcLinesFromTheBackgroundTaskAndTheHeartbeat)
{
    const std::string before = machine_.serial_output();
    ASSERT_DONE(machine_.run([&] {
        EXPECT_EQ(management_->write_proc("help me"), 8);
        EXPECT_EQ(management_->write_proc("// too soon"), REFUSED);
    }));
    ASSERT_DONE(machine_.wait(3s));
    ASSERT_DONE(machine_.run([&] { EXPECT_EQ(management_->write_proc("!uart delay 12"), 15); }));
    ASSERT_DONE(machine_.wait(3s));
    EXPECT_THAT(logged_since(before), HasSubstr("help me\n   Enter a command with no args for a list of supported "
                                                "args.\n!uart delay 12\n   uart delay=12\n"));
    EXPECT_DONE(machine_.off());
}

// A dump of 8 MiB takes the background task over twenty minutes; an unload in the middle of it still finishes.
TEST_F(ProcConsole, AnUnloadEndsADumpInProgress)
{
    const std::string before = machine_.serial_output();
    ASSERT_DONE(machine_.run([&] { EXPECT_GT(management_->write_proc("host_mem_dump 0x40000000 8388608"), 0); }));
    ASSERT_DONE(machine_.wait(600s));
    const std::string dumped = logged_since(before);
    EXPECT_THAT(dumped, HasSubstr(" 0x0000: "));
    EXPECT_THAT(dumped, testing::Not(HasSubstr(" 0x7FFFF0: "))) << "the dump was over before the unload";

    EXPECT_DONE(machine_.off());
    EXPECT_THAT(machine_.serial_output(), testing::Not(HasSubstr(" 0x7FFFF0: ")));
}

TEST_F(ProcConsole, StaysAliveAfterDropDeadLocksTheControllerUp)
{
    sim::Outcome outcome = machine_.run([&] { management_->passthru({.cdb = {0xDD, 0, 0, 0, 0, 0}}); });
    ASSERT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("DROP_DEAD received\n"));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("LOCKUP: function=scsi_drop_dead, file=scsi/scsi, line="));

    const std::string before = machine_.serial_output();
    ASSERT_DONE(machine_.run([&] {
        EXPECT_EQ(management_->write_proc("uart delay 5"), 13);
        msleep(2000);
    }));
    EXPECT_THAT(logged_since(before), HasSubstr("uart delay 5\n   uart delay=5\n"));
}

} // namespace
} // namespace test
