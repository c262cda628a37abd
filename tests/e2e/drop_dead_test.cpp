// DROP_DEAD, which a management program sends to stop the controller on purpose: the controller locks up, and its
// console still answers what is written to the proc file.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;
using testing::HasSubstr;

class DropDead : public test::MachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    DropDead() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed}) { machine_.insert(0, "a"); }

    // What the firmware printed from the first time `text` appears on.
    std::string output_from(const std::string& text) const
    {
        const std::string output = machine_.serial_output();
        const size_t at = output.find(text);
        return at == std::string::npos ? std::string() : output.substr(at);
    }
};

TEST_P(DropDead, LocksTheControllerUpAndLeavesItsConsoleAnswering)
{
    ASSERT_DONE(machine_.on());
    // The command never comes back: the controller stops where it stands.
    const sim::Outcome dropped = machine_.run([&] {
        sim::Management management(machine_.kernel());
        management.passthru({.cdb = {0xDD, 0, 0, 0, 0, 0}});
        ADD_FAILURE() << "DROP_DEAD came back";
    });
    EXPECT_TRUE(test::ended_in(dropped, sim::Outcome::Lockup));

    const std::string after = output_from("DROP_DEAD received\n");
    ASSERT_FALSE(after.empty()) << machine_.serial_output();
    EXPECT_THAT(after, ContainsRegex("LOCKUP: function=scsi_drop_dead, file=[^,]+, line=[0-9]+\n"));
    EXPECT_THAT(after, HasSubstr("LOCKUP: code=0xDD "));
    EXPECT_THAT(after, HasSubstr("  code=0xDD=LU_DROP_DEAD\n"));
    EXPECT_THAT(after, HasSubstr("Waiting for CLI input...\n"));
    EXPECT_THAT(after, testing::Not(HasSubstr("Available commands are:")));

    // The rest of the machine still runs, and the locked-up controller reads the line.
    const sim::Outcome written = machine_.run([&] {
        sim::Management management(machine_.kernel());
        EXPECT_EQ(management.write_proc("help"), 5);
        sleep_ticks(2 * HZ);
    });
    EXPECT_DONE(written);
    EXPECT_THAT(output_from("Waiting for CLI input...\n"), HasSubstr("Available commands are:\n   help\n"));
    machine_.cut();
}

// Fibers in plain order and under several seeds, and real threads.
std::vector<test::Schedule> schedules()
{
    std::vector<test::Schedule> all = {{sim::Backend::Threads, 0}};
    for (u64 seed = 0; seed < 6; seed++)
        all.push_back({sim::Backend::Fibers, seed});
    return all;
}

INSTANTIATE_TEST_SUITE_P(On, DropDead, testing::ValuesIn(schedules()), test::schedule_name);

} // namespace
