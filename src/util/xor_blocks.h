// XOR by the processor, with the widest vectors it has and all sources in one pass.
#pragma once

#include "platform/types.h"

// Makes `destination` the XOR of at least one source. Any length and alignment will do. The destination may be one of
// the sources, but must not otherwise overlap them.
void xor_blocks(void* destination, const void* const* sources, u32 source_count, size_t length);

inline void xor_into(void* destination, const void* source, size_t length)
{
    const void* const sources[] = {destination, source};
    xor_blocks(destination, sources, 2, length);
}
