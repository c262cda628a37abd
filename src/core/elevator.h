// The queues of a drive, for requests that it cannot take at once.
//
// Internal work goes first, then the elevator, then low-priority work. The elevator sorts by block, in two sweeps of
// limited size, so that no request waits for ever. A refused request is never lost: it returns to the front of its
// class. The caller holds the firmware-wide section.
#pragma once

#include "os/atomic.h"
#include "resource/physical_request.h"

// A cache flush that nobody is waiting for.
inline bool has_low_priority(const logical_request& request)
{
    return (read_unlocked(request.request_type) & (REQ_CACHE_FLUSH | REQ_HOST_COMMAND | REQ_PROMOTED)) ==
           REQ_CACHE_FLUSH;
}

void elevator_init();

// Sends the request, or queues it and sends at most one other.
void queue_elevator_request(physical_request& request);

// Sorts a request into its drive's elevator. It does not count it as queued.
void do_elevator(physical_request& request);

// Takes the drive's next request off its queues; null when there is none.
physical_request* elevator_dequeue(u32 drive);
void elevator_queue(physical_request& request, bool at_front);

// Sends the drive's next request. False when there is none, or when it was refused and is back at the front.
bool send_next_request(u32 drive);

// The length of one queue. A list that has lost its end counts as the size of the pool.
u32 elevator_queue_depth(const physical_request* first);
