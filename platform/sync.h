// Spin locks, semaphores, counted completions and wait queues.
//
// The records' fields are the kernel's. All zeros is a free lock, an empty queue, a completion with nothing to take.
// Whatever may sleep must be called from a thread with interrupts on; the waking side may be called from anywhere.
#pragma once

#include "platform/cpu.h"

struct task_struct;

struct wait_list {
    task_struct* first;
    task_struct* last;
};

struct spinlock_t {
    task_struct* owner;
    wait_list waiters;
};

struct semaphore {
    u32 count;
    wait_list waiters;
};

struct completion {
    u32 count;
    wait_list waiters;
};

struct wait_queue {
    u32 wake_ups;
    wait_list waiters;
};

extern "C" {
void spin_lock_init(spinlock_t* lock);
irq_flags spin_lock_irqsave(spinlock_t* lock);
void spin_unlock_irqrestore(spinlock_t* lock, irq_flags flags);

void sema_init(semaphore* sem, u32 count);
void down(semaphore* sem);
int down_interruptible(semaphore* sem); // 0; no signal ever reaches a driver's thread
int down_trylock(semaphore* sem);       // 0 when taken
void up(semaphore* sem);

// Each `complete` lets exactly one wait through, whether it comes before the wait or after.
void init_completion(completion* event);
void complete(completion* event);
void wait_for_completion(completion* event);
u64 wait_for_completion_timeout(completion* event, u64 ticks); // 0 when the time ran out

void init_wait_queue(wait_queue* queue);
void wake_up_all(wait_queue* queue);
// Sleeps unless the queue has been woken since `wake_ups` was read from it.
void wait_for_wake_up(wait_queue* queue, u32 wake_ups);
}

// Sleeps until `ready` answers true; it is asked again after every wake-up.
template <typename Condition>
void wait_event(wait_queue* queue, Condition ready)
{
    for (u32 seen = atomic_read(&queue->wake_ups); !ready(); seen = atomic_read(&queue->wake_ups))
        wait_for_wake_up(queue, seen);
}

// Holds a spin lock, with interrupts off, to the end of the scope.
class spin_guard {
public:
    explicit spin_guard(spinlock_t& lock) : lock_(lock), flags_(spin_lock_irqsave(&lock)) {}
    ~spin_guard() { spin_unlock_irqrestore(&lock_, flags_); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    spinlock_t& lock_;
    irq_flags flags_;
};
