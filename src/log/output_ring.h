// A ring of text with any number of readers, each at its own place.
//
// Text that a reader has still to take is never overwritten: new text is cut instead. The caller does the locking.
#pragma once

#include "platform/types.h"

struct ob_reader {
    u32 offset;
    u32 consumed;  // counts like ob::total
    bool wants_cr; // line ends are delivered as CR LF
};

struct ob {
    bool valid;
    bool enabled;
    bool overwrite; // text that all have read may be dropped to make room
    u32 start;      // of the oldest byte held
    u32 write_offset;
    u32 held;
    u32 size;
    u32 total; // bytes ever written; wraps
    u32 reader_count;
    char* buffer;
    ob_reader* readers;
};

void ob_put_data(ob* ring, u32 length, const char* text);
// What the reader has not taken yet; for a ring without readers, all that was ever written.
u32 ob_data_available(const ob* ring, u32 reader);
// Takes at most one line, without terminating it, and returns its length. A CR LF is never split, unless `length` is 1.
u32 ob_consume_message(ob* ring, u32 reader, char* buffer, u32 length);
