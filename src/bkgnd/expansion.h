// Capacity expansion and the migration between RAID levels.
#pragma once

#include "platform/types.h"

struct logical_request;
struct unit_config;

// The window of logical blocks that the running expansion moves now, and which way it works through the unit: the
// layout from before the expansion holds the blocks below the window while `direction` is 0, those above it otherwise.
struct expansion_window {
    u8 unit;
    u8 direction;
    u64 window_start;
    u64 window_end; // the last block of the window
};
extern expansion_window expand_progress; // while IoPathVars.expand_running

// Takes the unit out of the queue. The reason is an expand_abort_code.
void expand_abort(u8 unit, u8 reason);

// The layout, old or new, that holds the blocks now. May wait while they are being moved.
unit_config& logical_request_to_logical_data(logical_request& request);
void expand_dequeue_req_for_old_cfg(logical_request& request);

// Not 0 while a recorded expansion may not start.
extern u8 expand_disable_code;
// A host request waits for a stripe that the expansion is moving.
extern bool host_waiting_on_expanding_stripe;

// One step: starts the expansion at the head of the queue, or moves one window of the running one.
void expand();
// Settles an expansion that a restart interrupted.
void finish_expand();
