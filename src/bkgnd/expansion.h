// Capacity expansion and the migration between RAID levels.
#pragma once

#include "platform/types.h"

struct logical_request;
struct unit_config;

// Takes the unit out of the queue. The reason is an expand_abort_code.
void expand_abort(u8 unit, u8 reason);

// The layout, old or new, that holds the blocks now. May wait while they are being moved.
unit_config& logical_request_to_logical_data(logical_request& request);
void expand_dequeue_req_for_old_cfg(logical_request& request);
