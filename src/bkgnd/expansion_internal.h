// What the expansion's files share: the queue as the metadata holds it, the window size, the progress record's
// saving and the end of an expansion.
#pragma once

#include "platform/types.h"

struct unit_config;

// The pre-expansion layout of the running expansion's unit.
extern unit_config* x_old_logical;

// The queue's length as stored, bounded by the units there can be.
u32 expand_queue_count();
// The unit at the head of the queue; only with a configuration and a queue that is not empty.
u8 expand_queue_head();
// The window of the unit: whole stripe rows of both its layouts. 0 or NO_COMMON_MULTIPLE when a layout has no rows.
u32 expand_window_blocks(u8 unit);
// Stores expand_running and the configuration's signature in the record, seals it and writes both copies, when a
// backed module is fitted. Inside or outside the section.
void expand_save_progress();
// Whether the record describes a window of the head unit's expansion that the lent buffer can hold.
bool expand_record_fits(u8 unit);
// Whether a request of the unit on its old layout, not yet completed, overlaps the range. Inside the section.
bool expand_old_layout_request_overlaps(u8 unit, u64 start, u64 count);
// The expansion cannot go on: the unit fails, and leaves the queue with the reason. Inside or outside the section.
void expand_fail_unit(u8 unit, u8 reason);
