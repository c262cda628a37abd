// The drives' own caches. A write cache is on only by the operator's wish, or while losing it would lose no data.
#pragma once

#include "platform/types.h"

struct physical_request;

bool safe_to_enable_drive_cache(u32 drive);

// Drive 32 is every drive. With no request it takes its own, and its own buffer; else the buffer has 37 bytes.
void configure_drive_cache(u32 drive, physical_request* request, void* buffer);

// Switches off the write cache of each drive of the map whose cache may be on but no longer may be: a rebuild's
// target that came to hold a volume's data other than by the rebuild's end, which alone applies the policy again.
// Called before a volume whose drives were taken as they stand serves again, so that no write it answers waits in a
// cache that a power cut empties. Takes its own request and buffer.
void withdraw_unsafe_drive_caches(u32 drives);
