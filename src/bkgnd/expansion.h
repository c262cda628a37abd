// Capacity expansion and the migration between RAID levels.
#pragma once

#include "platform/types.h"

struct logical_request;
struct unit_config;

// Where the running expansion has got to. Kept in the cache module, so that a restart can finish it.
struct expand_progress {
    u8 unit;
    u8 direction;    // 1 up, 0 down
    u8 running_copy; // expand_running when the record was saved
    u8 phase;        // 0 the window is still to be read, 1 it is to be written, above 1 it needs no I/O
    u32 reserved_4;
    u64 window_start;
    u64 window_end; // the last block of the window
    u32 window_blocks;
    u32 reserved_28;
    u64 blocks_left_to_expand;
    u32 iteration_block_count;
    u32 reserved_44;
    u64 total_blocks;
    u64 first_window_start;
    u64 buffer; // from the start of the cache memory
    u32 buffer_size_in_blocks;
    u8 reserved_76[12];
    u32 config_signature;
    u32 config_update_count;
    u8 reserved_96[8];
};
static_assert(sizeof(expand_progress) == 104);
extern expand_progress xp;

// Takes the unit out of the queue. The reason is an expand_abort_code.
void expand_abort(u8 unit, u8 reason);
// Whether every member of the unit can take part in a capacity expansion.
bool valid_disk_expansion(u8 unit);

// The layout, old or new, that holds the blocks now. May wait while they are being moved.
unit_config& logical_request_to_logical_data(logical_request& request);
void expand_dequeue_req_for_old_cfg(logical_request& request);

// Not 0 while a recorded expansion may not start.
extern u8 expand_disable_code;
// Decides again whether a queued expansion may start, after the cache's state has changed.
void expand_update_cache_status();
// Cache memory is lent to the running expansion.
extern bool cache_ram_allocated_for_expand;
// Reads the progress record back from the cache module: 0 when it was loaded.
u32 expand_read_progress();
// A host request waits for a stripe that the expansion is moving.
extern bool host_waiting_on_expanding_stripe;

// One step: starts the expansion at the head of the queue, or moves one window of the running one.
void expand();
// Settles an expansion that a restart interrupted.
void finish_expand();
