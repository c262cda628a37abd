// The event queue: a binary heap whose entries know their place, so that cancelling one needs no search.
#include "sim/devices/clock.h"

#include <algorithm>

namespace sim {

void Event::arm_at(Time time)
{
    cancel();
    time_ = time;
    clock_.insert(*this);
}

void Event::arm_after(Duration delay)
{
    arm_at(clock_.now() + delay);
}

void Event::cancel()
{
    if (armed())
        clock_.remove(*this);
}

std::optional<Time> Clock::next_event() const
{
    if (heap_.empty())
        return std::nullopt;
    return heap_.front()->time_;
}

void Clock::run_next_event()
{
    Event& event = *heap_.front();
    remove(event);
    now_ = std::max(now_, event.time_);
    event.action_();
}

void Clock::insert(Event& event)
{
    event.order_ = armings_++;
    heap_.push_back(&event);
    settle(event, heap_.size() - 1);
}

void Clock::remove(Event& event)
{
    Event& last = *heap_.back();
    heap_.pop_back();
    if (&last != &event)
        settle(last, event.place_);
    event.place_ = Event::NOT_ARMED;
}

// Puts the event into the hole at `place`, moving the hole up or down until the heap is in order.
void Clock::settle(Event& event, size_t place)
{
    auto before = [](const Event* a, const Event* b) {
        return a->time_ != b->time_ ? a->time_ < b->time_ : a->order_ < b->order_;
    };
    auto fill_hole_from = [&](size_t other) {
        heap_[place] = heap_[other];
        heap_[place]->place_ = place;
        place = other;
    };

    while (place > 0 && before(&event, heap_[(place - 1) / 2]))
        fill_hole_from((place - 1) / 2);
    for (size_t child = 2 * place + 1; child < heap_.size(); child = 2 * place + 1) {
        if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child]))
            child++;
        if (!before(heap_[child], &event))
            break;
        fill_hole_from(child);
    }
    heap_[place] = &event;
    event.place_ = place;
}

} // namespace sim
