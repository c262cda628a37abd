// Spin locks for the pools' free lists, and the locks that sleep: mutexes and semaphores.
#pragma once

#include "os/status.h"
#include "platform/sync.h"

// Held for a few instructions, with interrupts off, inside or outside the section. Its holder takes nothing else and
// does not sleep. All zeros is a free lock.
struct os_spinlock {
    spinlock_t lock;
    irq_flags saved_flags; // the holder's
};

u32 OS_InitializeSpinLock(os_spinlock& lock); // always 1

inline void OS_AcquireSpinLock(os_spinlock& lock)
{
    lock.saved_flags = spin_lock_irqsave(&lock.lock);
}

inline void OS_ReleaseSpinLock(os_spinlock& lock)
{
    spin_unlock_irqrestore(&lock.lock, lock.saved_flags);
}

// Holds a spin lock to the end of the scope.
class spinlock_guard {
public:
    explicit spinlock_guard(os_spinlock& lock) : lock_(lock) { OS_AcquireSpinLock(lock); }
    ~spinlock_guard() { OS_ReleaseSpinLock(lock_); }
    spinlock_guard(const spinlock_guard&) = delete;
    spinlock_guard& operator=(const spinlock_guard&) = delete;

private:
    os_spinlock& lock_;
};

struct firmware_entry;

// The caller owns the record, which starts as all zeros and must stay in place until it is deleted or the module is
// unloaded.
struct os_mutex {
    semaphore* object; // null until created
    os_mutex* next;
    os_mutex* previous;
    // The way into the firmware of the context that holds it, null when none holds it or its holder has none. Read
    // without a lock by a context that goes back out of the firmware, to give back what it holds.
    firmware_entry* taken_in;
};

os_status OS_mutex_create(os_mutex* mutex, const char* name);
// OS_NO_WAIT tries once and answers OS_FAILURE. A number of ticks tries once a tick and answers OS_TIMED_OUT.
os_status OS_mutex_get(os_mutex* mutex, u32 wait);
os_status OS_mutex_put(os_mutex* mutex);
os_status OS_mutex_delete(os_mutex* mutex);
os_status OS_mutex_info_get();
os_status OS_mutex_prioritize();
// Deletes every mutex that still exists.
void rm_mutex();
// For a context that goes back out of the firmware for good: gives back each mutex that it took since it came in
// there. The list of mutexes changes only at start-up and teardown, when no context goes back out.
void give_back_mutexes_taken_in(const firmware_entry* entry);

using os_semaphore = semaphore*;

constexpr u32 OS_SEMAPHORE_WAIT = 1; // beside OS_NO_WAIT, the only wait that a semaphore knows

os_status OS_semaphore_create(os_semaphore* sem, const char* name, u32 initial);
os_status OS_semaphore_get(os_semaphore* sem, u32 wait);
os_status OS_semaphore_put(os_semaphore* sem);
os_status OS_semaphore_delete(os_semaphore* sem);
void OS_semaphore_info_get();
void OS_semaphore_prioritize();
