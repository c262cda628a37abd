// Moving data between a host request's buffers and its cache lines, the lists with which drives read into and write
// from cache lines, and everything that waits on a line: tasks blocked inline, requests parked on retry lists, and the
// volumes' queues of writes that wait for write space.
#pragma once

#include "cache/records.h"

struct logical_request;

enum transfer_direction : u8 {
    TO_CACHE = 0,   // host -> cache, for writes
    FROM_CACHE = 1, // cache -> host, for reads
};

// Asynchronous calls mark the lines and answer 1 at once; the request completes through cache_logical_complete_isr.
// Synchronous ones wait and answer whether the transfer went well.
u32 xfer_cache_data(logical_request& request, transfer_direction direction, bool synchronous);
// The request's own list, so that the drives read into or write from these lines.
void fill_sg_structure(logical_request& request, const u32* lines);

enum wait_result : u8 {
    NOTHING_IN_THE_WAY = 1,
    LINE_BEING_FILLED = 2,
    FILL_MET_BY_WRITE_TO_MEDIA = 3,
    LINE_BEING_WRITTEN = 4,
};
u8 wait_for_read_data(logical_request& request, u8 command);

// Blocks the calling task until a completion signals the line for this kind.
void cache_inline_wait(waiter_kind kind, u32 line);

// The bits of signal_waiting_requests: kinds 0..2, and write space.
enum : u8 {
    SIGNAL_FLUSHED = 1U << WAIT_FLUSH,
    SIGNAL_FILLED = 1U << WAIT_FILL,
    SIGNAL_WRITTEN = 1U << WAIT_HOST_WRITE,
    SIGNAL_WRITE_SPACE = 1U << WAIT_WRITE_SPACE,
};
// Wakes inline waiters and moves parked requests to the ready queue, for the lines in `signal_lines`.
void signal_waiting_requests(u8 kinds);
bool someone_waits_for_write_space();

// What one completion collects, inside the section, of lines whose waiters it wakes.
struct signal_list {
    u32 count = 0;
    u8 kinds = 0;

    void add(u32 line, u8 kind);
    void ask(u8 kind) { kinds |= kind; }
    // Ends the list and signals, when anything was collected.
    void send();
};

void queue_cache_retry(logical_request& request, waiter_kind reason);
// Blocks the calling writer until the flush task has had a turn.
void let_flush_run();

// True when the first cache memory error has just been handled, or had been; false when the memory is sound.
bool check_cache_memory_error();
