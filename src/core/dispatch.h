// The dispatch records: what is queued for each drive and each unit, and what is outstanding at the drive.
//
// Everything here changes only inside the firmware-wide section.
#pragma once

#include "os/atomic.h"
#include "resource/linked_queue.h"
#include "resource/physical_request.h"
#include "wire/limits.h"

using drive_queue = linked_queue<physical_request, &physical_request::elevator_down>;
using stripe_wait_queue = linked_queue<physical_request, &physical_request::next_stripe>;

// The queues stand in the order in which they are served.
struct drive_dispatch {
    drive_queue internal;
    physical_request* requeued; // taken from the elevator, then refused by the send path
    drive_queue elevator;
    physical_request* sweep_end; // the last request of the current sweep
    u32 sweep_insertions;
    u32 next_sweep_insertions;
    drive_queue spill; // found both sweeps full
    drive_queue low_priority;

    unlocked<u32> queued; // in all the queues above; changed inside the section, looked at outside it
    u32 outstanding;      // at the adapter; changed atomically
    u32 huge_outstanding; // those of them with a long time-out; inside the section

    physical_request* reset_request;  // reserved for the recovery from an adapter reset
    bool reset_hold;                  // that recovery's command is pending
    unlocked<bool> reconfigure_cache; // a reset may have undone the drive's cache settings

    u32 latency_wraps;
    u32 last_completion_time;
};

struct unit_dispatch {
    u32 pending_unit_attentions;
    unlocked<u64> last_parity_row; // the parity mapper sets and reads it in several tasks, without the section
    u32 read_latency_wraps;
    u32 write_latency_wraps;
    u64 next_read_block;
    u64 next_write_block;
    stripe_wait_queue stripe_wait;
};

extern drive_dispatch pdd[MAX_DRIVES];
extern unit_dispatch ldd[MAX_UNITS];

// Starts the scheduler, the elevator, the stripe locks and the recovery from adapter resets.
void init_core();
