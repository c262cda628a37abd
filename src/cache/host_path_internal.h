// The read-ahead bookkeeping of the host path, and its view of how busy a volume's drives are.
#pragma once

#include "platform/types.h"

struct logical_request;
struct unit_config;

// The drive that holds the data of the member at this place of the drive list: a spare standing in, or the member.
u8 member_or_stand_in(const unit_config& layout, u32 index);
// 1 when every member (or the drive standing in for it) has 32 or more requests outstanding or queued.
bool drives_too_busy(const unit_config& layout);

// A virtual line for the tag right after the request, unless that tag is in the cache.
void create_virt_entry_after_this_lreq(logical_request& request);
// Raises the read-ahead stream level of the request's lines past the highest among them.
void bump_limit_counts(logical_request& request, u32 lines);
// Whether the request's lines have been read ahead of often enough; counts the test on each line.
bool ra_limit_reached(logical_request& request, u32 lines);
// Whether a virtual line of the span marks a stream worth filling ahead.
bool ra_threshold_reached(const logical_request& request, u32 lines);
