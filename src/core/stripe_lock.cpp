// The table of stripe locks, and the restart of the requests that wait for them.
#include "core/stripe_lock.h"

#include "core/schedule.h"
#include "log/lockup.h"
#include "log/log.h"
#include "util/bits.h"
#include "wire/ris.h"

stripe_lock locks[stripe_lock_structures];
stripe_lock* free_lock_list;
stripe_lock_bucket st_lock_hash_table[MAX_UNITS][STRIPE_ROW_BUCKETS + 1];
stripe_wait_queue stripe_wait_no_free;

u32 locked_stripes;
u32 locked_stripe_waiting;
u32 stripe_lock_fairness_counter1;
u32 stripe_lock_fairness_counter2;

namespace {

// A layout without rows keeps all its locks in the bucket of those that cross rows.
stripe_lock_bucket& bucket_of(u64 start, u32 length, u8 unit, const unit_config& layout)
{
    const u32 row_length = layout.blocks_per_row;
    const bool in_one_row = row_length != 0 && start % row_length + length <= row_length;
    return st_lock_hash_table[unit][in_one_row ? start / row_length % STRIPE_ROW_BUCKETS : STRIPE_CROSSING_BUCKET];
}

stripe_lock* first_overlap(const stripe_lock_bucket& bucket, u64 start, u32 length)
{
    stripe_lock* lock = bucket.head;
    while (lock != nullptr && !ranges_overlap(lock->start, lock->length, start, length))
        lock = lock->next;
    return lock;
}

bool stripes_overlap(const physical_request& a, const physical_request& b)
{
    return ranges_overlap(a.stripe, a.stripe_length, b.stripe, b.stripe_length);
}

// Whom a waiter stands behind; null when it is the first, or has left the queue.
physical_request* waiter_before(const stripe_wait_queue& queue, const physical_request* waiter)
{
    physical_request* previous = queue.head;
    while (previous != nullptr && previous->next_stripe != waiter)
        previous = previous->next_stripe;
    return previous;
}

// `blocked` is the first waiter of this walk that wants a lock and cannot have it yet. None may overtake it.
bool may_start(const physical_request& waiter, const physical_request*& blocked)
{
    if (stripe_locked(waiter) != nullptr) {
        if (blocked == nullptr && waiter.stripe_operation)
            blocked = &waiter;
        return false;
    }
    if (waiter.stripe_operation && blocked != nullptr && stripes_overlap(waiter, *blocked)) {
        stripe_lock_fairness_counter2++;
        return false;
    }
    return true;
}

void start_waiter(physical_request& waiter)
{
    locked_stripe_waiting--;
    if (waiter.stripe_operation)
        lock_stripe(waiter);
    schedule_locked_drive_request(waiter);
}

} // namespace

void stripe_lock_init()
{
    for (u16 i = 0; i < stripe_lock_structures; i++) {
        locks[i].index = i;
        locks[i].count = 0;
        locks[i].next = i + 1U < stripe_lock_structures ? &locks[i + 1] : nullptr;
    }
    free_lock_list = locks;
}

void lock_stripe_internal(u64 start, u32 length, u8 unit, u8 count, logical_request& owner)
{
    if (free_lock_list == nullptr) {
        lockup_save_ints_enabled();
        UART_Print("ASSERT: function=%s, file=core/stripe_lock, line=%u: free_lock_list != NULL\n", __func__, __LINE__);
        HAL_CO_LockUp(LU_ASSERTION_ERROR, 0);
    }
    stripe_lock& lock = *free_lock_list;
    if (lock.count != 0)
        LOCKUP(LU_REQ_INVALID_STRIPE_TO_UNLOCK);
    free_lock_list = lock.next;
    locked_stripes++;

    lock.unit = unit;
    lock.count = count;
    lock.start = start;
    lock.length = length;
    lock.owner = &owner;
    bucket_of(start, length, unit, *owner.layout).push_back(lock);
}

void lock_stripe(const physical_request& request)
{
    logical_request& owner = *request.logical;
    lock_stripe_internal(request.stripe, request.stripe_length, owner.unit, request.unlock_count, owner);
}

stripe_lock* stripe_locked_internal(u64 start, u32 length, u8 unit, const unit_config& layout)
{
    const auto& buckets = st_lock_hash_table[unit];
    stripe_lock* lock = first_overlap(buckets[STRIPE_CROSSING_BUCKET], start, length);
    const u32 row_length = layout.blocks_per_row;
    if (row_length == 0)
        return lock;

    const u64 first_row = start / row_length;
    const u64 rows = min<u64>(divide_up<u64>(start % row_length + length, row_length), STRIPE_ROW_BUCKETS);
    for (u64 i = 0; i < rows && lock == nullptr; i++)
        lock = first_overlap(buckets[(first_row + i) % STRIPE_ROW_BUCKETS], start, length);
    return lock;
}

stripe_lock* stripe_locked(const physical_request& request)
{
    if (locked_stripes == 0)
        return nullptr;
    const logical_request& logical = *request.logical;
    return stripe_locked_internal(request.stripe, request.stripe_length, logical.unit, *logical.layout);
}

physical_request* stripe_waiting(const physical_request& request)
{
    physical_request* waiter = ldd[request.logical->unit].stripe_wait.head;
    while (waiter != nullptr && !(waiter->stripe_operation && stripes_overlap(*waiter, request)))
        waiter = waiter->next_stripe;
    if (waiter != nullptr)
        stripe_lock_fairness_counter1++;
    return waiter;
}

void unlock_stripe(u64 start, u32 length, u8 unit, const unit_config& layout)
{
    stripe_lock_bucket& bucket = bucket_of(start, length, unit, layout);
    stripe_lock* previous = nullptr;
    stripe_lock* lock = bucket.head;
    for (; lock != nullptr && lock->start != start; lock = lock->next)
        previous = lock;
    if (lock == nullptr || lock->unit != unit)
        LOCKUP(LU_REQ_INVALID_STRIPE_TO_UNLOCK);

    if (lock->count > 1) {
        lock->count--;
        return;
    }

    const u32 locked_length = lock->length;
    bucket.remove_after(previous);
    lock->count = 0;
    lock->next = free_lock_list;
    free_lock_list = lock;
    locked_stripes--;

    dequeue_stripe_wait(start, locked_length, ldd[unit].stripe_wait, false);
    dequeue_stripe_wait(start, locked_length, stripe_wait_no_free, true);
}

void dequeue_stripe_wait(u64 start, u32 length, stripe_wait_queue& queue, bool all)
{
    const physical_request* blocked = nullptr;
    physical_request* previous = nullptr;
    physical_request* waiter = queue.head;
    while (waiter != nullptr) {
        physical_request* const successor = waiter->next_stripe;
        const bool concerned = all || ranges_overlap(waiter->stripe, waiter->stripe_length, start, length);
        if (!concerned || !may_start(*waiter, blocked)) {
            previous = waiter;
            waiter = successor;
            continue;
        }

        start_waiter(queue.remove_after(previous));
        if (successor == nullptr)
            return;
        // The waiter may have completed and started others, the successor among them. Then the walk begins anew, for
        // nothing else would wake those further back.
        previous = waiter_before(queue, successor);
        waiter = previous == nullptr ? queue.head : successor;
        blocked = nullptr;
    }
}
