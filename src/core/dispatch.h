// The dispatch records: what is queued for each drive and each unit, and what is outstanding at the drive.
//
// Everything here changes only inside the firmware-wide section.
#pragma once

#include "platform/types.h"

struct physical_request;

// A list of physical requests. Which link of the request it runs through is said where it is declared.
struct request_queue {
    physical_request* head;
    physical_request* tail;
};

// All its queues run through `elevator_down`. They stand in the order in which they are served.
struct drive_dispatch {
    request_queue internal;
    physical_request* requeued; // taken from the elevator, then refused by the send path
    request_queue elevator;
    physical_request* sweep_end; // the last request of the current sweep
    u32 sweep_insertions;
    u32 next_sweep_insertions;
    request_queue spill; // found both sweeps full
    request_queue low_priority;

    u32 queued;           // in all the queues above
    u32 outstanding;      // at the adapter; changed atomically
    u32 huge_outstanding; // those of them with a long time-out

    physical_request* reset_request; // reserved for the recovery from an adapter reset
    bool reset_hold;                 // that recovery's command is pending
    bool reconfigure_cache;          // a reset may have undone the drive's cache settings

    u32 latency_wraps;
    u32 last_completion_time;
};

struct unit_dispatch {
    u32 pending_unit_attentions;
    u64 last_parity_row;
    u32 read_latency_wraps;
    u32 write_latency_wraps;
    u64 next_read_block;
    u64 next_write_block;
    request_queue stripe_wait; // through `next_stripe`
};

extern drive_dispatch pdd[32]; // by device index
extern unit_dispatch ldd[64];  // by unit number

// Starts the scheduler, the elevator, the stripe locks and the recovery from adapter resets.
void init_core();
