// The console's log of allocations, as the memory pools feed it.
#pragma once

#include "resource/memory_pools.h"

enum malloc_operation : u8 {
    MALLOC_LOG_FREE = 0,
    MALLOC_LOG_ALLOCATE = 1,
};

extern u32 malloc_log_enabled;

// Enters the section itself.
void log_malloc(malloc_operation operation, mem_pool pool, u32 size, u32 caller, const void* block);

inline void note_allocation(mem_pool pool, u32 size, const void* block)
{
    if (malloc_log_enabled != 0)
        log_malloc(MALLOC_LOG_ALLOCATE, pool, size, 0, block);
}

inline void note_free(mem_pool pool, u32 size, const void* block)
{
    if (malloc_log_enabled != 0)
        log_malloc(MALLOC_LOG_FREE, pool, size, 0, block);
}
