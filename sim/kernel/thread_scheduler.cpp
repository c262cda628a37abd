// Each context on a host thread, so that module code runs truly in parallel. The thread that called `run` runs the
// events. The clock follows the wall clock, and skips ahead when all wait.
//
// A context still lives in a fiber, on its thread: leaving that fiber is how it is dropped without unwinding.
#include "sim/kernel/backends.h"
#include "sim/kernel/fiber.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace sim {
namespace {

using WallClock = std::chrono::steady_clock;

// How late a run may notice that its limit has passed while contexts keep running.
constexpr Duration LONGEST_NAP = 100ms;

struct ThreadContext final : Context {
    ThreadContext(std::mutex& kernel_mutex, std::string context_name, ContextKind context_kind,
                  std::function<void()> context_body)
        : Context(std::move(context_name), context_kind, std::move(context_body)), mutex(kernel_mutex)
    {
    }

    ~ThreadContext() override
    {
        if (!thread.joinable())
            return;
        {
            std::lock_guard lock(mutex);
            dropped = true;
        }
        roused.notify_one();
        thread.join();
    }

    std::mutex& mutex;
    std::thread thread; // started when the context first becomes runnable
    std::condition_variable_any roused;
    bool parked = true;
    bool dropped = false;
};

ThreadContext& threaded(Context& context)
{
    return static_cast<ThreadContext&>(context);
}

class ThreadScheduler final : public Scheduler {
public:
    explicit ThreadScheduler(u64 seed) : Scheduler(seed, true) {}
    ~ThreadScheduler() override { abandon_all(); }

    // Wall time passes by itself, but a poller that takes the kernel lock again and again could starve the events.
    void spend(Duration) override
    {
        KernelLock lock;
        if (current_ && clock_.event_due())
            pause({}, "its turn");
    }

private:
    std::unique_ptr<Context> make_context(std::string name, ContextKind kind, std::function<void()> body) override
    {
        return std::make_unique<ThreadContext>(mutex_, std::move(name), kind, std::move(body));
    }

    void run_contexts() override
    {
        KernelLock lock;
        ending_.reset();
        last_wall_time_ = WallClock::now();
        for (auto& context : contexts_)
            threaded(*context).roused.notify_one();

        while (within_limit()) {
            if (clock_.event_due() || !any_runnable())
                run_next_event();
            else
                nap();
            follow_wall_clock();
        }

        halting_ = true;
        runner_roused_.wait(mutex_, [&] {
            return std::ranges::all_of(contexts_, [](const auto& context) { return threaded(*context).parked; });
        });
        halting_ = false;
    }

    void nap()
    {
        nap_end_ = std::min(clock_.next_event().value_or(Time::max()), clock_.now() + LONGEST_NAP);
        runner_roused_.wait_for(mutex_, nap_end_ - clock_.now());
    }

    bool any_runnable() const
    {
        return std::ranges::any_of(contexts_, [](const auto& context) { return context->state == Context::Runnable; });
    }

    void follow_wall_clock()
    {
        WallClock::time_point now = WallClock::now();
        clock_.advance(now - std::exchange(last_wall_time_, now));
    }

    void made_runnable(Context& base) override
    {
        ThreadContext& context = threaded(base);
        if (context.thread.joinable())
            return context.roused.notify_one();
        context.parked = false;
        context.thread = std::thread([&context] {
            current_ = &context;
            context.fiber->resume();
        });
    }

    // Also holds a runnable context still between runs.
    void suspend(Context& base) override
    {
        ThreadContext& context = threaded(base);
        context.parked = true;
        if (ending_ || !any_runnable() || event_armed_within_nap())
            runner_roused_.notify_one();
        context.roused.wait(mutex_, [&] { return context.dropped || may_run(context); });
        if (context.dropped) {
            mutex_.unlock();
            context.fiber->suspend();
        }
        context.parked = false;
        follow_wall_clock();
    }

    bool may_run(const Context& context) const { return context.state == Context::Runnable && !ending_; }
    bool event_armed_within_nap() const { return clock_.next_event().value_or(Time::max()) < nap_end_; }

    // A context that only spins on atomics must still come to a halt at the end of a run.
    void maybe_switch() override
    {
        if (halting_)
            KernelLock halts_here;
    }

    void lock() override
    {
        if (lock_depth_++ > 0)
            return;
        mutex_.lock();
        if (!current_)
            return;
        if (may_run(*current_))
            follow_wall_clock();
        else
            suspend(*current_);
    }

    void unlock() override
    {
        if (--lock_depth_ > 0)
            return;
        if (event_armed_within_nap())
            runner_roused_.notify_one();
        mutex_.unlock();
    }

    static inline thread_local unsigned lock_depth_;

    std::mutex mutex_;
    std::condition_variable_any runner_roused_;
    std::atomic<bool> halting_ = false;
    Time nap_end_{};
    WallClock::time_point last_wall_time_;
};

} // namespace

std::unique_ptr<Scheduler> make_thread_scheduler(u64 seed)
{
    return std::make_unique<ThreadScheduler>(seed);
}

} // namespace sim
