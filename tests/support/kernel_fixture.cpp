/*
 * Sets up a simulated kernel on a chosen scheduler for tests, and turns the outcome of a run into
 * a test assertion. The list of schedules lets one test body run under several interleavings.
 */
#include "tests/support/kernel_fixture.h"

#include "platform/thread.h"

namespace test {

testing::AssertionResult is_done(const sim::Outcome& outcome)
{
    return ended_in(outcome, sim::Outcome::Done);
}

testing::AssertionResult ended_in(const sim::Outcome& outcome, sim::Outcome::Kind kind, std::string_view words)
{
    if (outcome.kind == kind && outcome.reason.find(words) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << sim::Outcome{kind, std::string(words)} << ", but got "
                                       << outcome;
}

// The kernel is built on the scheduler, so the scheduler must stay the first member: it is
// constructed first and destroyed last.
Host::Host(sim::Backend backend, u64 seed)
    : scheduler(sim::Scheduler::create(backend, seed)), kernel(std::make_unique<sim::Kernel>(*scheduler))
{
}

void run_in_parallel(const std::vector<std::function<void()>>& bodies)
{
    // A lambda without captures converts to a plain function pointer. The body travels as a
    // pointer into `bodies`, which stays valid because every thread is joined before the return.
    auto call = [](void* body) { (*static_cast<std::function<void()>*>(body))(); };
    std::vector<task_struct*> threads;
    threads.reserve(bodies.size());
    for (const auto& body : bodies)
        threads.push_back(kthread_create(call, const_cast<std::function<void()>*>(&body), "test"));
    // No thread is woken until all have been created.
    for (task_struct* thread : threads)
        wake_up_process(thread);
    for (task_struct* thread : threads)
        kthread_join(thread);
}

sim::Time KernelTest::now() const
{
    sim::KernelLock lock;
    return host_.scheduler->clock().now();
}

std::vector<Schedule> every_schedule()
{
    using sim::Backend;
    return {{Backend::Fibers, 0}, {Backend::Fibers, 1}, {Backend::Fibers, 2}, {Backend::Threads, 0}};
}

std::string schedule_name(const testing::TestParamInfo<Schedule>& info)
{
    // Test names must differ within a suite; these are seed0, seed1, seed2 and threads.
    return info.param.backend == sim::Backend::Threads ? "threads" : "seed" + std::to_string(info.param.seed);
}

} // namespace test
