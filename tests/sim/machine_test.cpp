// The machine's switch and bays, with a module that only says that it has started.
#include "platform/time.h"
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

// The kernel's wall clock, which the module reads, starts on 1 January 2024, can be set, goes with the virtual time
// and keeps going over a cut.
TEST_F(Machine, KeepsTheWallClockThatTheModuleReads)
{
    constexpr u64 START = 1'704'067'200; // 2024-01-01 00:00:00 UTC
    constexpr u64 SET = 1'940'934'600;   // 2031-07-04 12:30:00 UTC
    EXPECT_EQ(machine_.wall_clock(), START);
    machine_.set_wall_clock(SET);
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.wait(90s));
    wall_time read{};
    ASSERT_DONE(machine_.run([&] { read = get_wall_time(); }));
    EXPECT_GE(read.seconds, SET + 90);
    EXPECT_LT(read.seconds, SET + 100);
    machine_.cut();
    EXPECT_EQ(machine_.wall_clock(), read.seconds);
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
