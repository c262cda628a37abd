// Fixtures for tests that need a running kernel but no board.
#pragma once

#include "sim/kernel/kernel.h"

#include <gtest/gtest.h>

// Asserts that an Outcome is Done; else shows it with its seed and log.
#define ASSERT_DONE(outcome) ASSERT_TRUE(test::is_done(outcome))
#define EXPECT_DONE(outcome) EXPECT_TRUE(test::is_done(outcome))

namespace test {

testing::AssertionResult is_done(const sim::Outcome& outcome);
// The run ended in that way, and the reason holds `words`.
testing::AssertionResult ended_in(const sim::Outcome& outcome, sim::Outcome::Kind kind, std::string_view words = {});

// A scheduler with a kernel on it.
struct Host {
    explicit Host(sim::Backend backend = sim::Backend::Fibers, u64 seed = 0);

    std::unique_ptr<sim::Scheduler> scheduler;
    std::unique_ptr<sim::Kernel> kernel;
};

// From a context: runs each function as a kernel thread, and waits for them all.
void run_in_parallel(const std::vector<std::function<void()>>& bodies);

struct Schedule {
    sim::Backend backend = sim::Backend::Fibers;
    u64 seed = 0;
};

class KernelTest : public testing::Test {
protected:
    explicit KernelTest(Schedule schedule = {}) : host_(schedule.backend, schedule.seed) {}

    sim::Kernel& kernel() { return *host_.kernel; }
    sim::Time now() const;
    const std::string& kernel_log() { return kernel().log().text(); }

    // Runs `work` as a kernel thread, which must come back. Expectations may be made inside it.
    void in_kernel(const std::function<void()>& work) { EXPECT_DONE(kernel().run(work)); }

private:
    Host host_;
};

// For what must hold however contexts interleave: INSTANTIATE_ON_EVERY_SCHEDULE(YourFixture).
class ScheduledKernelTest : public testing::WithParamInterface<Schedule>, public KernelTest {
protected:
    ScheduledKernelTest() : KernelTest(GetParam()) {}
};

// Fibers in plain order, fibers under a few seeds, and real threads.
std::vector<Schedule> every_schedule();
std::string schedule_name(const testing::TestParamInfo<Schedule>& info);

} // namespace test

#define INSTANTIATE_ON_EVERY_SCHEDULE(fixture)                                                                         \
    INSTANTIATE_TEST_SUITE_P(On, fixture, testing::ValuesIn(test::every_schedule()), test::schedule_name)
