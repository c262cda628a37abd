// A function on a stack of its own, which can be left half way and taken up again, or never.
//
// Boost.Context's own fiber class unwinds what it destroys. A power cut must not, so this uses its bare switch.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>
#include <functional>

namespace sim {

class Fiber {
public:
    // `body` must not return: it ends by suspending for the last time.
    explicit Fiber(std::function<void()> body);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    void resume();  // from outside; returns when the fiber suspends
    void suspend(); // from inside

private:
    static void enter(boost::context::detail::transfer_t from);
    void arrive(boost::context::detail::transfer_t from, void* fake_stack);
    void write_off_stack();

    std::function<void()> body_;
    std::byte* stack_; // its lowest address; a guard page lies below
    boost::context::detail::fcontext_t inside_;
    boost::context::detail::fcontext_t outside_ = nullptr;
    const void* outside_stack_ = nullptr;
    size_t outside_stack_size_ = 0;
};

} // namespace sim
