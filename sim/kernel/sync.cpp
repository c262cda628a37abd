// platform/sync.h. Nothing really spins: a waiter on a spin lock blocks, with its interrupts off.
#include "platform/sync.h"

#include "sim/kernel/scheduler.h"
#include "sim/kernel/timers.h"

using sim::KernelLock;
using sim::Scheduler;

namespace {

// Semaphores and completions are both a count with waiters.
template <typename Counted>
bool take(Counted& counted, const char* what, sim::Duration timeout = Scheduler::FOREVER)
{
    Scheduler::switch_point();
    KernelLock lock;
    Scheduler& scheduler = Scheduler::instance();
    const sim::Time start = scheduler.clock().now();
    // Another taker may get the count before a woken one runs, hence the loop. The time left is
    // reckoned from the start, so waking in vain 30 ms into a wait of 100 ms leaves 70 ms.
    while (counted.count == 0) {
        sim::Duration left = timeout == Scheduler::FOREVER ? timeout : timeout - (scheduler.clock().now() - start);
        if (left <= sim::Duration::zero())
            return false;
        scheduler.block(counted.waiters, what, left);
    }
    counted.count--;
    return true;
}

// The count outlasts the call, so a completion given before anyone waits is not lost. Each one
// lets a single taker through.
template <typename Counted>
void give(Counted& counted)
{
    {
        KernelLock lock;
        counted.count++;
        Scheduler::instance().wake_one(counted.waiters);
    }
    // The waiter may be gone with the record by now; what the giver does next must not depend on it.
    Scheduler::switch_point();
}

} // namespace

void spin_lock_init(spinlock_t* lock)
{
    *lock = {};
}

irq_flags spin_lock_irqsave(spinlock_t* lock)
{
    Scheduler::switch_point();
    sim::Context* self = Scheduler::current();
    // Interrupts go off before the wait and stay off while the lock is held; the caller must pass
    // the returned flags to the unlock.
    irq_flags flags = self->disable_interrupts();
    KernelLock kernel_lock;
    while (lock->owner) {
        if (lock->owner == self)
            sim::fault("%s takes a spin lock that it holds", self->name.c_str());
        Scheduler::instance().block(lock->waiters, "a spin lock");
    }
    lock->owner = self;
    return flags;
}

void spin_unlock_irqrestore(spinlock_t* lock, irq_flags flags)
{
    sim::Context* self = Scheduler::current();
    {
        KernelLock kernel_lock;
        if (lock->owner != self)
            sim::fault("%s releases a spin lock that it does not hold", self->name.c_str());
        lock->owner = nullptr;
        // All of them, since the one that was woken may be abandoned before it runs.
        if (lock->waiters.first)
            Scheduler::instance().wake_all(lock->waiters);
    }
    // Only after the lock is free, so that an interrupt handler that runs now can take the same
    // lock.
    self->restore_interrupts(flags);
    Scheduler::switch_point();
}

void sema_init(semaphore* sem, u32 count)
{
    *sem = {.count = count};
}

void down(semaphore* sem)
{
    sim::might_sleep("down");
    take(*sem, "a semaphore");
}

// The wait is never cut short here, so the answer is always 0.
int down_interruptible(semaphore* sem)
{
    down(sem);
    return 0;
}

// With no time to wait, take fails before it would block. The answer is 0 for success and 1 for
// failure.
int down_trylock(semaphore* sem)
{
    return take(*sem, "a semaphore", sim::Duration::zero()) ? 0 : 1;
}

void up(semaphore* sem)
{
    give(*sem);
}

void init_completion(completion* event)
{
    *event = {};
}

void complete(completion* event)
{
    give(*event);
}

void wait_for_completion(completion* event)
{
    sim::might_sleep("wait_for_completion");
    take(*event, "a completion");
}

// Answers 1 or 0 for completed or timed out, not the ticks that were left.
u64 wait_for_completion_timeout(completion* event, u64 ticks)
{
    sim::might_sleep("wait_for_completion_timeout");
    return take(*event, "a completion", sim::time_to_tick(ticks));
}

void init_wait_queue(wait_queue* queue)
{
    *queue = {};
}

void wake_up_all(wait_queue* queue)
{
    // The count must rise before the waiters are woken. A waiter compares it under the kernel
    // lock, so it either sees the new count or is already queued for the wake-up below.
    atomic_add_return(&queue->wake_ups, 1);
    KernelLock lock;
    Scheduler::instance().wake_all(queue->waiters);
}

// The caller reads the count before it tests its condition and passes it here; a changed count
// means a wake-up in between, and no wait. It must test the condition again afterwards.
void wait_for_wake_up(wait_queue* queue, u32 wake_ups)
{
    sim::might_sleep("wait_event");
    Scheduler::switch_point();
    KernelLock lock;
    if (__atomic_load_n(&queue->wake_ups, __ATOMIC_SEQ_CST) == wake_ups)
        Scheduler::instance().block(queue->waiters, "a wait queue");
}
