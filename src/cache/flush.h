// Writing dirty lines back: the flush of a request's range that a host request waits for, the choice of the blocks of a
// line to write, and the marking of written blocks clean.
#pragma once

#include "platform/types.h"

struct logical_request;

enum flush_result : u8 {
    FLUSH_STUCK = 0, // lines stay Stuck_ after one reset
    FLUSH_DONE = 1,
    FLUSH_MUST_WAIT = 2,     // a dirty line is to be flushed first; `cache_blocking_line` names it
    FLUSH_HOST_TRANSFER = 4, // a host transfer is in flight on a line; `cache_blocking_line` names it
};
u8 flush_dirty_blocks(logical_request& request, bool invalidate, bool wait);

// Answers true when the line should first be completed by a flush read.
bool find_dirty_block(u32 line, u32& first, u32& count, bool parity, bool extend_front);
// True when the line became clean.
bool set_blocks_clean(u32 line, u32 blocks);
