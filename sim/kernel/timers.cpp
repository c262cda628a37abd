// platform/time.h: ticks, sleeps, timers and the wall clock, all on virtual time.
#include "sim/kernel/timers.h"

#include <algorithm>

namespace sim {

// Counts from the start of the current tick, not from now. With the clock at 2.3 ticks, a request
// for 1 gives 0.7 of a tick and ends just as tick 3 begins; 0 gives no delay at all. The cap comes
// before the cast, so that a huge unsigned count cannot turn negative.
Duration time_to_tick(u64 ticks)
{
    KernelLock lock;
    if (ticks == 0)
        return {};
    return static_cast<s64>(std::min(ticks, MAX_TIMER_TICKS)) * TICK - Scheduler::instance().clock().now() % TICK;
}

// The expiry callback captures this State's address, so a State must never move. The map builds it
// in place and keeps its nodes where they are.
Timers::State::State(Timers& timers, timer_list& module_timer)
    : timer(module_timer), expiry(Scheduler::instance().clock(), [&] { timers.expire(*this); })
{
}

bool Timers::arm(timer_list& timer, Duration delay)
{
    if (!timer.function)
        fault("a timer without a function was armed");
    // The State is built when the timer is first armed and found again from then on. Disarming
    // first takes back any earlier expiry, so a timer has at most one pending.
    State& state = states_.try_emplace(&timer, *this, timer).first->second;
    bool was_armed = disarm(state);
    state.expiry.arm_after(delay);
    return was_armed;
}

bool Timers::disarm_and_wait(timer_list& timer)
{
    auto found = states_.find(&timer);
    if (found == states_.end())
        return false;
    State& state = found->second;
    bool was_armed = disarm(state);
    // A timer function may stop its own timer. Waiting for itself would never end, so that case
    // goes straight through.
    while (state.running_on && state.running_on != Scheduler::current()) {
        Scheduler::instance().block(state.waiting_for_return, "a timer function to return");
        was_armed |= disarm(state); // it may have armed itself again
    }
    return was_armed;
}

bool Timers::is_armed(const timer_list& timer) const
{
    auto found = states_.find(&timer);
    return found != states_.end() && (found->second.expiry.armed() || found->second.due);
}

void Timers::report(Leftovers& leftovers) const
{
    for (const auto& [timer, state] : states_) {
        if (is_armed(*timer) || state.running_on)
            leftovers.emplace_back("a timer that is armed or running");
    }
}

// A timer counts as armed in two stages: while its event is pending, and after expiry while it
// waits in due_ for a context. The flag and the list entry are cleared together, so they always
// agree.
bool Timers::disarm(State& state)
{
    bool was_armed = state.expiry.armed() || state.due;
    state.expiry.cancel();
    if (std::exchange(state.due, false))
        std::erase(due_, &state);
    return was_armed;
}

void Timers::expire(State& state)
{
    state.due = true;
    due_.push_back(&state);
    Scheduler& scheduler = Scheduler::instance();
    // One timer never runs in two contexts at once. The entry stays in due_, and serve finds it
    // after clearing running_on.
    if (state.running_on)
        return; // that context takes it up next
    // The pool grows only when no context is idle.
    if (idle_contexts_.first)
        return scheduler.wake_one(idle_contexts_);
    Context* context = scheduler.spawn("a timer", ContextKind::Timer, [this] { serve(); });
    if (!context)
        fault("no CPU is left for a timer");
    scheduler.start(*context);
}

Timers::State& Timers::next_due()
{
    KernelLock lock;
    for (;;) {
        // Takes the earliest expiry whose timer is not running now. Timers still in their function
        // are passed over and keep their place.
        auto found = std::ranges::find(due_, nullptr, &State::running_on);
        if (found != due_.end()) {
            State& state = **found;
            // Unarmed before its function runs, so the function can arm the timer again without
            // that being undone here.
            disarm(state);
            state.running_on = Scheduler::current();
            return state;
        }
        Scheduler::instance().block(idle_contexts_, "an expiry");
    }
}

void Timers::serve()
{
    for (;;) {
        State& state = next_due();
        // The lock that next_due took went out of scope with its return, so the function can take
        // locks, sleep or call the timer interface.
        state.timer.function(state.timer.data);
        if (Scheduler::current()->interrupts_off)
            fault("a timer function returned with interrupts off");
        KernelLock lock;
        // Cleared before the wake-up, so that waiters in disarm_and_wait see the function as
        // returned.
        state.running_on = nullptr;
        Scheduler::instance().wake_all(state.waiting_for_return);
    }
}

} // namespace sim

using sim::KernelLock;
using sim::Scheduler;
using sim::Timers;

namespace {

sim::Time now()
{
    KernelLock lock;
    return Scheduler::instance().clock().now();
}

void pause(sim::Duration span, const char* what)
{
    KernelLock lock;
    Scheduler::instance().pause(span, what);
}

} // namespace

u64 get_jiffies()
{
    return now() / sim::TICK;
}

wall_time get_wall_time()
{
    sim::Duration since_1970;
    {
        KernelLock lock;
        since_1970 = Scheduler::instance().clock().wall_time();
    }
    // Split into seconds and the rest: 1,500,000 microseconds become 1 and 500,000.
    const u64 microseconds = since_1970 / std::chrono::microseconds(1);
    return {microseconds / 1'000'000, static_cast<u32>(microseconds % 1'000'000)};
}

void sleep_ticks(u64 ticks)
{
    sim::might_sleep("sleep_ticks");
    pause(sim::time_to_tick(ticks), "the end of a sleep");
}

void msleep(u32 milliseconds)
{
    sim::might_sleep("msleep");
    pause(std::chrono::milliseconds(milliseconds), "the end of a sleep");
}

void udelay(u32 microseconds)
{
    pause(std::chrono::microseconds(microseconds), "the end of a busy-wait");
}

int mod_timer(timer_list* timer, u64 expires)
{
    Scheduler::switch_point();
    KernelLock lock;
    u64 jiffies = get_jiffies();
    // An expiry that is not in the future fires at the next tick: at jiffies 100, expires 103
    // gives 3 ticks and expires 90 gives 1. get_jiffies takes the kernel lock while it is held
    // here, so the lock has to nest.
    return Timers::instance().arm(*timer, sim::time_to_tick(expires > jiffies ? expires - jiffies : 1));
}

bool timer_pending(const timer_list* timer)
{
    Scheduler::switch_point();
    KernelLock lock;
    return Timers::instance().is_armed(*timer);
}

int del_timer_sync(timer_list* timer)
{
    Scheduler::switch_point();
    KernelLock lock;
    return Timers::instance().disarm_and_wait(*timer);
}
