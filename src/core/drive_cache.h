// The drives' own caches. A write cache is on only by the operator's wish, or while losing it would lose no data.
#pragma once

#include "platform/types.h"

struct physical_request;

bool safe_to_enable_drive_cache(u32 drive);

// Drive 32 is every drive. With no request it takes its own, and its own buffer; else the buffer has 37 bytes.
void configure_drive_cache(u32 drive, physical_request* request, void* buffer);
