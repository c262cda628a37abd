// Kernel timers. A timer function runs in a context from a small pool, so one that spins holds up no other.
#pragma once

#include "platform/time.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/service.h"

#include <map>

namespace sim {

constexpr Duration TICK = Duration(1s) / HZ;

// From now until that many ticks have begun.
Duration time_to_tick(u64 ticks);

class Timers : public Service<Timers> {
public:
    // These three need the kernel lock. The first two answer whether the timer was armed.
    bool arm(timer_list& timer, Duration delay);
    bool disarm_and_wait(timer_list& timer);
    bool is_armed(const timer_list& timer) const;

    void report(Leftovers& leftovers) const;

private:
    struct State {
        State(Timers& timers, timer_list& module_timer);

        timer_list& timer;
        Event expiry;
        bool due = false; // has expired, and waits for a context
        Context* running_on = nullptr;
        wait_list waiting_for_return{};
    };

    bool disarm(State& state);
    void expire(State& state);
    State& next_due();
    void serve();

    std::map<const timer_list*, State> states_;
    std::vector<State*> due_;
    wait_list idle_contexts_{};
};

} // namespace sim
