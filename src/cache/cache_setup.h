// Building the line structures for a split of the cache memory, draining and emptying the cache, lending its memory,
// and taking lines with memory errors out of use.
#pragma once

#include "platform/types.h"

void invalidate_cache_for_all_failed_volumes();

// Lends the memory behind the reserved region to a capacity expansion: its offset in bytes, or CACHE_RAM_NOT_LENT when
// the cache could not be drained. `blocks` is its size.
u32 allocate_cache_ram(u32 unused, u32& blocks);
constexpr u32 CACHE_RAM_NOT_LENT = 0xFFFF'FFFF;
void free_cache_ram();

void remove_lines_from_use();
void track_ecc_errors(u32 line);
