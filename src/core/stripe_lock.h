// Stripe locks: a range of a unit's blocks, reserved for an operation of several steps.
//
// Locks are exclusive. A request that takes none still waits while its range is locked, and no request overtakes an
// earlier one that waits to lock the same blocks. The caller holds the firmware-wide section.
#pragma once

#include "core/dispatch.h"

struct stripe_lock {
    u8 unit;
    u8 count; // releases still to come; 0 while free
    u16 index;
    u32 length;
    u64 start;
    logical_request* owner;
    stripe_lock* next; // in its bucket, or in the free list
};

constexpr u32 stripe_lock_structures = 1131;

// A lock within one stripe row hangs in the bucket of that row; the last bucket takes those that cross rows.
constexpr u32 STRIPE_ROW_BUCKETS = 256;
constexpr u32 STRIPE_CROSSING_BUCKET = STRIPE_ROW_BUCKETS;

using stripe_lock_bucket = linked_queue<stripe_lock, &stripe_lock::next>;

extern stripe_lock locks[stripe_lock_structures];
extern stripe_lock* free_lock_list;
extern stripe_lock_bucket st_lock_hash_table[MAX_UNITS][STRIPE_ROW_BUCKETS + 1];
extern stripe_wait_queue stripe_wait_no_free;

extern u32 locked_stripes;
extern u32 locked_stripe_waiting;
extern u32 stripe_lock_fairness_counter1; // new requests made to wait behind a waiter
extern u32 stripe_lock_fairness_counter2; // waiters kept back at a release

constexpr bool ranges_overlap(u64 a, u64 a_length, u64 b, u64 b_length)
{
    return a - b < b_length || b - a < a_length;
}

void stripe_lock_init();

// The caller has made sure that the range is free. The owner's layout says how long a row is, so it must be the one
// that the lock is later released with.
void lock_stripe_internal(u64 start, u32 length, u8 unit, u8 count, logical_request& owner);
void lock_stripe(const physical_request& request);

// The first held lock that overlaps the range, or null.
stripe_lock* stripe_locked_internal(u64 start, u32 length, u8 unit, const unit_config& layout);
stripe_lock* stripe_locked(const physical_request& request);
// The first request that waits to lock a part of this request's range, or null.
physical_request* stripe_waiting(const physical_request& request);

// Releases one count. The last one starts the waiters that can now run; they may complete before this returns.
void unlock_stripe(u64 start, u32 length, u8 unit, const unit_config& layout);
// Starts the waiters of `queue` that can run: those that overlap the range, or with `all` any.
void dequeue_stripe_wait(u64 start, u32 length, stripe_wait_queue& queue, bool all);
