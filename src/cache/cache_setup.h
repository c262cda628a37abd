// Building the line structures for a split of the cache memory, and emptying the cache of failed volumes.
#pragma once

#include "platform/types.h"

// 1 when built, 0 when a size is invalid, memory is short or every volume has the cache off.
u32 initialize_cache(u16 read_MiB, u16 write_MiB, u32 disabled_low, u32 disabled_high);
void invalidate_cache_for_all_failed_volumes();
// Counts a memory error of the line, which is taken out of use once it has had too many.
void track_ecc_errors(u32 line);
