// All contexts on one host thread, under a clock that jumps to the next event when all wait. One seed, one run.
//
// Seed 0 runs contexts in the order in which they woke, each until it blocks. Any other seed draws who runs next,
// takes the CPU away at switch points, and now and then holds a context up for long enough that devices overtake it.
#include "sim/kernel/backends.h"
#include "sim/kernel/fiber.h"

#include <vector>

namespace sim {
namespace {

// Lets time pass for contexts that only wake each other, so that even they meet a run's limit.
constexpr Duration SWITCH_COST = 1us;
// A context that has polled registers for this long gives way to the events and contexts that are due.
constexpr Duration TIME_SLICE = 50us;
constexpr Duration LONGEST_HOLD_UP = 200us;
constexpr u64 SWITCHES_PER_HOLD_UP = 16;

class FiberScheduler final : public Scheduler {
public:
    // Some faults need a switch at nearly every point and others a long undisturbed stretch, so seeds differ in that.
    explicit FiberScheduler(u64 seed) : Scheduler(seed, false), points_per_switch_(u64{2} << random_.below(7))
    {
        runnable_.reserve(CONTEXT_ROOM);
    }
    ~FiberScheduler() override { abandon_all(); }

    void spend(Duration span) override
    {
        clock_.advance(span);
        if (current_ && clock_.now() > slice_end_)
            give_way();
    }

private:
    std::unique_ptr<Context> make_context(std::string name, ContextKind kind, std::function<void()> body) override
    {
        return std::make_unique<Context>(std::move(name), kind, std::move(body));
    }

    void run_contexts() override
    {
        ending_.reset();
        while (within_limit()) {
            if (runnable_.empty() || clock_.event_due())
                run_next_event();
            else
                run_slice(take_runnable());
        }
    }

    Context& take_runnable()
    {
        if (eventful_)
            std::swap(runnable_.front(), runnable_[random_.below(runnable_.size())]);
        Context& context = *runnable_.front();
        runnable_.erase(runnable_.begin());
        return context;
    }

    void run_slice(Context& context)
    {
        if (context.state != Context::Runnable)
            return; // abandoned while it stood in the queue
        clock_.advance(SWITCH_COST);
        slice_end_ = clock_.now() + TIME_SLICE;
        current_ = &context;
        context.fiber->resume();
        current_ = nullptr;
    }

    void made_runnable(Context& context) override { runnable_.push_back(&context); }
    void forget_runnable() override { runnable_.clear(); }
    void suspend(Context& context) override { context.fiber->suspend(); }

    void maybe_switch() override
    {
        if (!current_ || !random_.one_in(points_per_switch_))
            return;
        if (random_.one_in(SWITCHES_PER_HOLD_UP))
            pause(Duration(random_.below(LONGEST_HOLD_UP.count())), "its turn");
        else
            give_way();
    }

    void give_way()
    {
        made_runnable(*current_);
        suspend(*current_);
    }

    static constexpr size_t CONTEXT_ROOM = 128; // as many as there are CPUs; more only grow the vector

    const u64 points_per_switch_;
    std::vector<Context*> runnable_; // short, and a vector allocates nothing once it has room
    Time slice_end_{};
};

} // namespace

std::unique_ptr<Scheduler> make_fiber_scheduler(u64 seed)
{
    return std::make_unique<FiberScheduler>(seed);
}

} // namespace sim
