// The machine's switch and bays, with a module that only says that it has started.
#include "tests/support/machine_fixture.h"

namespace {

using namespace std::chrono_literals;

class Machine : public test::MachineTest {
protected:
    Machine() : MachineTest({.module = sim::ModuleImage::beside_program("counting_module.so")}) {}
};

TEST_F(Machine, KeepsItsClockAndItsLogsOverOffAndCut)
{
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.wait(1h));
    ASSERT_DONE(machine_.off());
    EXPECT_FALSE(machine_.is_on());
    EXPECT_EQ(machine_.serial_output(), "hello, goodbye");

    ASSERT_DONE(machine_.on());
    machine_.cut();
    EXPECT_EQ(machine_.serial_output(), "hello");

    ASSERT_DONE(machine_.on());
    EXPECT_GE(machine_.now(), 1h);
    EXPECT_EQ(machine_.log(), "start 1/1\nstart 1/1\nstart 1/1\n");
}

TEST_F(Machine, RefusesMisuseAndStaysAsItWas)
{
    sim::Disk& disk = machine_.insert(5, "a");
    EXPECT_THROW(machine_.insert(6, "b"), std::invalid_argument);
    EXPECT_THROW(machine_.insert(5, "b"), std::invalid_argument);
    EXPECT_THROW(machine_.insert(0, "a"), std::invalid_argument);
    EXPECT_THROW(machine_.pull(0), std::invalid_argument);
    EXPECT_THROW(machine_.wait(1s), std::invalid_argument);
    ASSERT_DONE(machine_.on());
    EXPECT_THROW(machine_.on(), std::invalid_argument);

    EXPECT_EQ(&machine_.pull(5), &disk);
    EXPECT_EQ(&machine_.insert(0, "a"), &disk);
    EXPECT_DONE(machine_.off());
}

} // namespace
