// Counters and flags that are shared outside the section.
#pragma once

#include "platform/cpu.h"

// Each is indivisible and a full barrier, and answers the new value.
inline u32 OS_AtomicDwordIncrement(u32* counter)
{
    return atomic_add_return(counter, 1);
}

inline u32 OS_AtomicDwordDecrement(u32* counter)
{
    return atomic_add_return(counter, -1);
}

inline u32 OS_AtomicDwordExchangeAdd(u32* counter, s32 amount)
{
    return atomic_add_return(counter, amount);
}

// A flag that one context sets and another polls without a lock. It reads and assigns like a bool; whoever sees it
// set also sees what its setter wrote before.
class shared_flag {
public:
    constexpr shared_flag() = default;
    shared_flag(const shared_flag&) = delete;
    shared_flag& operator=(const shared_flag&) = delete;

    shared_flag& operator=(bool value)
    {
        atomic_set(&word_, value);
        return *this;
    }
    operator bool() const { return atomic_read(&word_) != 0; } // NOLINT(google-explicit-constructor)

private:
    u32 word_ = 0;
};
