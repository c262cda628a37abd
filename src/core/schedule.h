// The way in for chains of physical requests: stripe lock first, then the wait for their buffers, then the drives.
//
// A chain is locked, parked and released as one, by its first request. Any request may have completed, and been freed,
// by the time the call that took it returns.
#pragma once

#include "core/dispatch.h"

struct stripe_lock;

// Chains that wait for a transfer into their buffers.
extern linked_queue<physical_request, &physical_request::next_free> wait_physical;

extern u32 prioritized_lp_reqs_lock_wait;
extern u32 prioritized_lp_reqs_cache_retry;
extern u32 ready_physicals_processed;
// The background task holds a stripe lock, and its requests are to go ahead.
extern bool elevate_bkgnd_priority;

void schedule_drive_request_init();

// These three enter the firmware-wide section unless the caller holds it.
// With `check_locks` the chain waits while its range is locked, or wanted by an earlier waiter.
void schedule_drive_request(physical_request& chain, bool check_locks);
void schedule_locked_drive_request(physical_request& chain);
void process_ready_physicals();

// The rest needs the section held.
void queue_all_requests(physical_request& chain);

// Lifts the lock's owner out of the low-priority queues. The lock may be null.
void prioritize_locked_physicals(const stripe_lock* lock);
// Lifts the low-priority work that stands in the way of a request that waits for the cache.
void prioritize_cache_physicals(const logical_request& waiting);

// Parks a chain on its unit's stripe-wait queue or, with `no_free`, on that for want of a lock record.
void queue_stripe_wait(physical_request& chain, const stripe_lock* holder, bool at_front, bool no_free);
