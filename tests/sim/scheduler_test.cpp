// The scheduler: what a seed decides, how waits behave on every back-end, and how a run that goes wrong comes back.
#include "platform/print.h"
#include "platform/thread.h"
#include "tests/support/kernel_fixture.h"

#include <set>

namespace {

using namespace std::chrono_literals;
using sim::Outcome;
using test::ended_in;
using test::run_in_parallel;

// Three writers append 200 letters each, so the string records how the scheduler interleaved them.
// Each call builds a new host, which leaves the seed as the only thing that differs between calls.
std::string order_of_events(u64 seed)
{
    test::Host host(sim::Backend::Fibers, seed);
    std::string order;
    spinlock_t lock{};
    auto writer = [&](char letter) {
        return [&, letter] {
            for (int i = 0; i < 200; i++) {
                // Guards the string, and its release and retaking give the scheduler places to
                // switch.
                spin_guard guard(lock);
                order += letter;
            }
        };
    };
    EXPECT_DONE(host.kernel->run([&] { run_in_parallel({writer('a'), writer('b'), writer('c')}); }));
    return order;
}

TEST(Seed, ReplaysItsOrderAndDiffersFromOthers)
{
    std::set<std::string> orders;
    for (u64 seed = 0; seed < 10; seed++) {
        std::string order = order_of_events(seed);
        EXPECT_EQ(order, order_of_events(seed)) << "seed " << seed;
        orders.insert(order);
    }
    EXPECT_EQ(orders.size(), 10);
    // Seed 0 lets each writer finish before the next begins, in the order they were passed.
    EXPECT_EQ(order_of_events(0), std::string(200, 'a') + std::string(200, 'b') + std::string(200, 'c'));
}

// The read and the write are atomic one by one but not together. If both contexts read 4 before
// either writes, both write 5 and one update is lost.
TEST(Seed, FindsTheUpdateThatAnUnlockedCounterLoses)
{
    auto count_to_twenty = [](u64 seed) {
        test::Host host(sim::Backend::Fibers, seed);
        u32 counter = 0;
        auto add_ten = [&] {
            for (int i = 0; i < 10; i++)
                atomic_set(&counter, atomic_read(&counter) + 1);
        };
        EXPECT_DONE(host.kernel->run([&] { run_in_parallel({add_ten, add_ten}); }));
        return counter;
    };
    EXPECT_EQ(count_to_twenty(0), 20);
    // A single seed may happen to lose nothing, so the least of ten runs is what has to fall below
    // 20.
    u32 lowest = 20;
    for (u64 seed = 1; seed <= 10; seed++)
        lowest = std::min(lowest, count_to_twenty(seed));
    EXPECT_LT(lowest, 20);
}

class Scheduling : public test::ScheduledKernelTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(Scheduling);

// The counters use a separate read and write on purpose, so a lock that let two contexts in would
// lose updates and miss 4 * 500 = 2000. The set is filled under the spin lock, as std::set cannot
// take concurrent inserts.
TEST_P(Scheduling, LocksExcludeAndEveryContextIsItsOwnCpu)
{
    spinlock_t lock{};
    semaphore mutex{.count = 1};
    u32 under_lock = 0;
    u32 under_mutex = 0;
    std::set<u32> cpus;
    auto work = [&] {
        for (int i = 0; i < 500; i++) {
            down(&mutex);
            atomic_set(&under_mutex, atomic_read(&under_mutex) + 1);
            up(&mutex);
            spin_guard guard(lock);
            atomic_set(&under_lock, atomic_read(&under_lock) + 1);
            cpus.insert(smp_processor_id());
        }
    };
    in_kernel([&] { run_in_parallel({work, work, work, work}); });
    EXPECT_EQ(under_lock, 2000);
    EXPECT_EQ(under_mutex, 2000);
    EXPECT_EQ(cpus.size(), 4);
}

TEST_P(Scheduling, CompletionsCountAndWaitQueuesLoseNoWakeUp)
{
    in_kernel([&] {
        completion event{};
        // Both calls come before any wait and each must let one waiter through, so the third wait
        // has nothing left and runs its full time.
        complete(&event);
        complete(&event);
        EXPECT_NE(wait_for_completion_timeout(&event, 5), 0);
        EXPECT_NE(wait_for_completion_timeout(&event, 5), 0);
        u64 start = get_jiffies();
        EXPECT_EQ(wait_for_completion_timeout(&event, 3600 * HZ / 10), 0);
        EXPECT_GE(get_jiffies() - start, 3600 * HZ / 10);

        wait_queue queue{};
        u32 turn = 0;
        auto player = [&](u32 first) {
            return [&, first] {
                // One player takes the even turns and the other the odd ones, each waking the
                // other. A single lost wake-up would leave both waiting for good and turn short of
                // 200.
                for (u32 mine = first; mine < 200; mine += 2) {
                    wait_event(&queue, [&] { return atomic_read(&turn) == mine; });
                    atomic_add_return(&turn, 1);
                    wake_up_all(&queue);
                }
            };
        };
        run_in_parallel({player(0), player(1)});
        EXPECT_EQ(turn, 200);
    });
}

TEST_P(Scheduling, ATimerRearmsItselfUntilItIsDeleted)
{
    // Static because the callback is a plain function and cannot capture. They are shared by all
    // the parameterised runs, so calls is set to 0 again each time.
    static timer_list timer;
    static u32 calls;
    calls = 0;
    timer.function = [](uintptr_t) {
        EXPECT_TRUE(in_interrupt() && !in_irq());
        // 0 means the timer was not pending: it no longer is while its own function runs, so
        // rearming it there counts as new.
        EXPECT_EQ(mod_timer(&timer, get_jiffies() + 1), 0);
        udelay(25'000); // the next expiry comes meanwhile, and must wait
        atomic_add_return(&calls, 1);
    };
    in_kernel([&] {
        EXPECT_EQ(mod_timer(&timer, get_jiffies() + 1000), 0);
        // Returns 1 because the timer is still pending from the line above, and moves the expiry
        // forward.
        EXPECT_EQ(mod_timer(&timer, get_jiffies() + 1), 1);
        while (atomic_read(&calls) < 5)
            cpu_relax();
        // Waits for a running callback too, and its rearming must not survive, so calls can then
        // be read plainly and has to stay the same.
        del_timer_sync(&timer);
        u32 calls_at_deletion = calls;
        sleep_ticks(20);
        EXPECT_EQ(calls, calls_at_deletion);
        EXPECT_FALSE(timer_pending(&timer));
    });
}

TEST_P(Scheduling, ALockupComesBackAndTheLockedUpCpuGoesOnPolling)
{
    // The locked-up context goes on using these after run() has returned, so they cannot be locals
    // of the work.
    static spinlock_t lock;
    static u32 requests;
    lock = {};
    requests = 0;
    Outcome outcome = kernel().run([] {
        spin_lock_irqsave(&lock);
        printk("giving up\n");
        for (;; cpu_relax())
            if (atomic_cmpxchg(&requests, 1, 0) == 1)
                printk("served\n");
    });
    EXPECT_TRUE(ended_in(outcome, Outcome::Lockup));
    EXPECT_NE(outcome.report.find("seed " + std::to_string(GetParam().seed)), std::string::npos);
    EXPECT_NE(outcome.report.find("giving up"), std::string::npos);

    in_kernel([] {
        atomic_set(&requests, 1);
        // The polling context swaps 1 back to 0 before it prints, so seeing 0 does not mean the
        // line is out; the sleep that follows leaves time for it.
        while (atomic_read(&requests) != 0)
            msleep(10);
        msleep(100);
    });
    EXPECT_EQ(kernel_log(), "giving up\nserved\n");
    // The first context never released the lock, so this one spins on it until the run is given
    // up.
    EXPECT_TRUE(ended_in(kernel().run([] { spin_lock_irqsave(&lock); }, 1s), Outcome::Lockup));
}

TEST(Run, WhatGoesWrongComesBackAsAnOutcome)
{
    static spinlock_t first;
    static spinlock_t second;
    static timer_list timer;
    // The one-second delay lets two contexts each take their first lock before trying the other's,
    // which makes the deadlock certain. Passing the same lock twice gives the self-locking case.
    static constexpr auto take_both = [](spinlock_t& one, spinlock_t& other) {
        spin_guard outer(one);
        udelay(1'000'000);
        spin_guard inner(other);
    };
    const struct {
        Outcome::Kind kind;
        const char* words;
        void (*work)();
    } cases[] = {
        {Outcome::Bug, "BUG in", [] { BUG(); }},
        {Outcome::Fault, "has interrupts off",
         [] {
             spin_guard guard(first);
             msleep(1);
         }},
        {Outcome::Fault, "is no thread",
         [] {
             timer.function = [](uintptr_t) { sleep_ticks(1); };
             mod_timer(&timer, 0);
             msleep(5000);
         }},
        {Outcome::Fault, "that it holds", [] { take_both(first, first); }},
        {Outcome::Fault, "does not hold", [] { spin_unlock_irqrestore(&first, 0); }},
        {Outcome::Fault, "ended with interrupts off", [] { run_in_parallel({[] { local_irq_save(); }}); }},
        {Outcome::Deadlock, "waits for a spin lock",
         [] {
             run_in_parallel({[] { take_both(first, second); }, [] { take_both(second, first); }});
         }},
        {Outcome::Deadlock, "time limit",
         [] {
             for (;;)
                 cpu_relax();
         }},
    };
    for (sim::Backend backend : {sim::Backend::Fibers, sim::Backend::Threads}) {
        for (const auto& [kind, words, work] : cases) {
            // A case can stop with a lock held, so the locks are cleared and each case gets a new
            // host: a kernel that has failed runs no further work.
            first = second = {};
            test::Host host(backend);
            EXPECT_TRUE(ended_in(host.kernel->run(work, 10s), kind, words));
        }
    }
}

TEST(Run, NothingRunsAfterAFaultAndAnExceptionReachesTheCaller)
{
    test::Host host;
    // An exception from the work is passed on and leaves the kernel usable, as the next run still
    // reaches its BUG().
    EXPECT_THROW(host.kernel->run([] { throw std::range_error("from the work"); }), std::range_error);
    EXPECT_TRUE(ended_in(host.kernel->run([] { BUG(); }), Outcome::Bug)); // NOLINT(bugprone-lambda-function-name)
    // The work must not run at all; the earlier outcome is returned again.
    EXPECT_TRUE(ended_in(host.kernel->run([] { ADD_FAILURE() << "ran"; }), Outcome::Bug));
}

} // namespace
