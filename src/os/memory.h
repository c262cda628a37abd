// The byte pools behind the firmware's general memory.
//
// Small blocks come from a reserve taken once, large ones from the host. Every live block is on a list, so that
// teardown frees them all. Allocating and freeing may sleep: a caller inside the section is outside it meanwhile.
#pragma once

#include "os/status.h"

struct os_byte_pool {
    u8 type; // only a pool of type 0 gives memory
    char name[10];
    void* start; // recorded only
    u32 size;
};

// The only name that OS_byte_pool_create accepts. A pool that is all zeros works without it.
constexpr char LPRAM_POOL_NAME[] = "MEM_LPRAM";

constexpr u32 OS_BLOCK_ALIGNMENT = 16;

// Live blocks.
extern u32 dmo_count;

os_status OS_byte_pool_create(os_byte_pool* pool, const char* name, void* start, u32 size);
// Never waits for memory: answers OS_SUCCESS or OS_NO_MEMORY. The block is not cleared.
os_status OS_byte_allocate(os_byte_pool* pool, void** result, u32 size);
os_status OS_byte_free(void* block);
os_status OS_byte_pool_info_get();

// For teardown: frees every live block, and then the reserve.
void free_dm();
void OS_byte_reserve_free();
