// Counters and flags that are shared outside the section.
#pragma once

#include "platform/cpu.h"

#include <type_traits>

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

// For a value that contexts read, and may change, without the lock that guards it elsewhere, on purpose: a flag that
// is polled, a count or a stamp that is looked at. Each access is whole and orders nothing else; code that needs more
// takes the lock. Changes by read, change and write are indivisible.
template <typename T>
inline T read_unlocked(const T& value)
{
    return __atomic_load_n(&value, __ATOMIC_RELAXED);
}

template <typename T>
inline void write_unlocked(T& value, std::type_identity_t<T> new_value)
{
    __atomic_store_n(&value, new_value, __ATOMIC_RELAXED);
}

// The same, for a member that is always so read and written. It has the size and the layout of a plain T.
template <typename T>
struct unlocked {
    T raw;

    operator T() const { return read_unlocked(raw); } // NOLINT(google-explicit-constructor)
    unlocked& operator=(T value)
    {
        write_unlocked(raw, value);
        return *this;
    }
    T operator->() const { return *this; }
    T operator++(int) { return __atomic_fetch_add(&raw, T{1}, __ATOMIC_RELAXED); }
    T operator--(int) { return __atomic_fetch_sub(&raw, T{1}, __ATOMIC_RELAXED); }
    unlocked& operator+=(T amount)
    {
        __atomic_fetch_add(&raw, amount, __ATOMIC_RELAXED);
        return *this;
    }
    unlocked& operator|=(T bits)
    {
        __atomic_fetch_or(&raw, bits, __ATOMIC_RELAXED);
        return *this;
    }
    unlocked& operator&=(T bits)
    {
        __atomic_fetch_and(&raw, bits, __ATOMIC_RELAXED);
        return *this;
    }
};
