// Virtual time, and things that happen later.
//
// The scheduler moves the clock. An event's action runs under the kernel lock and in no context: it may change a
// model, raise an interrupt or wake a context, but never calls the module and never waits.
#pragma once

#include "platform/types.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

using namespace std::chrono_literals;

using Duration = std::chrono::nanoseconds;
using Time = Duration; // since the machine was put together

class Clock;

// Owned by whoever needs it, and armed as often as needed without allocating.
class Event {
public:
    Event(Clock& clock, std::function<void()> action) : clock_(clock), action_(std::move(action)) {}
    ~Event() { cancel(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Both replace an earlier arming. Events of the same time happen in the order of their arming.
    void arm_at(Time time);
    void arm_after(Duration delay);
    void cancel();
    bool armed() const { return place_ != NOT_ARMED; }

private:
    friend class Clock;
    static constexpr size_t NOT_ARMED = ~size_t{0};

    Clock& clock_;
    std::function<void()> action_;
    Time time_{};
    u64 order_ = 0;
    size_t place_ = NOT_ARMED; // in the clock's heap
};

class Clock {
public:
    // Room for every event a board arms at once, so that arming one costs no allocation while a test measures.
    Clock() { heap_.reserve(1024); }

    Time now() const { return now_; }

    // The host's wall clock, since 1970. It goes with the virtual time, and starts on 1 January 2024 unless it is set,
    // so that a run does not depend on the day it is made.
    Duration wall_time() const { return now_ + wall_offset_; }
    void set_wall_time(Duration since_1970) { wall_offset_ = since_1970 - now_; }

    std::optional<Time> next_event() const;
    bool event_due() const { return !heap_.empty() && heap_.front()->time_ <= now_; }

    // Moves the time on without running anything: what falls due runs late.
    void advance(Duration span) { now_ += span; }
    // Runs the earliest event, moving the time on to it if need be. There must be one.
    void run_next_event();

private:
    friend class Event;

    void insert(Event& event);
    void remove(Event& event);
    void settle(Event& event, size_t place);

    Time now_{};
    Duration wall_offset_ = std::chrono::seconds(1'704'067'200);
    u64 armings_ = 0;
    std::vector<Event*> heap_; // earliest first
};

} // namespace sim
