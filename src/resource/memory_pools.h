// The pools from which all of the firmware's memory comes.
//
//   LPRAM  general memory; no device can reach it
//   SHRAM  the first 8 MiB of the region shared with the adapters, for what the hardware reads or writes
//   XRRAM  the rest of that region, in sectors, for transfer and XOR buffers
//
// Nothing that they hand out is cleared. Any allocation, and the freeing of LPRAM, may sleep and may be outside the
// section for a while, so neither belongs in an interrupt or a timer. SHRAM and XRRAM may be freed anywhere.
#pragma once

#include "platform/types.h"

enum mem_pool : u32 {
    MEM_LPRAM = 0,
    MEM_SHRAM = 1,
    MEM_SHARED_BYTES = 2, // a second pool like LPRAM
    MEM_XRRAM = 3,        // only for MEM_Avail and MEM_Largest
};

enum mem_wait : u8 {
    MEM_NO_WAIT = 0,
    MEM_WAIT = 1,
};

// A stretch of SHRAM or XRRAM, free or in use.
struct buffer_desc {
    buffer_desc* next; // the pool's while the buffer is free; null when it is handed out
    u8* start;
    u32 size; // in bytes; can be more than was asked for
    u8* end;
    u32 owner_count; // XRRAM: the users that have still to free it
};

using shram_desc = buffer_desc;
using xrram_desc = buffer_desc;

constexpr u32 SHRAM_SIZE = 0x800000;

// Set by start-up, before the pools are built.
extern u8* SHRAM_START;
extern u8* XRRAM_start;
extern u32 XRRAM_SZ; // in bytes

struct os_byte_pool;

// The control records of the byte pools behind LPRAM and MEM_SHARED_BYTES.
extern os_byte_pool System_Memory;
extern os_byte_pool Shared_Memory;

// How often somebody had to wait.
extern u32 alloc_mem_stall_count;
extern u32 alloc_xrram_stall_count;

// Builds LPRAM, SHRAM and the request pools. 0 for success.
u32 MEM_Init(const void* first_available);

// Null only from a byte pool, and without a wait: SHRAM always waits. A size of 0 is a lockup.
void* __mem_alloc(mem_pool pool, mem_wait wait, u32 size);
void __mem_free(mem_pool pool, void* block);
void* mem_alloc_aligned(mem_pool pool, mem_wait wait, u32 size, u32 alignment);
void mem_free_aligned(mem_pool pool, void* block);

// The same for `count` records, cleared.
template <typename Record>
Record* mem_alloc_zeroed(mem_pool pool, mem_wait wait, u32 count = 1)
{
    void* block = __mem_alloc(pool, wait, count * sizeof(Record));
    return static_cast<Record*>(block == nullptr ? nullptr : __builtin_memset(block, 0, count * sizeof(Record)));
}

u32 SHRAM_Init();
// Aligned to 8. Waits until the memory is there, which only a task can.
void* SHRAM_Alloc(u32 size);
void SHRAM_Free(void* block);
u32 SHRAM_Avail(); // bytes
void SHRAM_Info();

u32 XRRAM_Init();
// Waits until the memory is there, which only a task can. The buffer lives until `owners` calls of XRRAM_Free.
u8* XRRAM_Alloc(u32 sectors, xrram_desc** desc, u32 owners);
void XRRAM_Free(xrram_desc* desc);
u32 XRRAM_Avail();   // sectors
u32 XRRAM_Largest(); // sectors
void XRRAM_Info();
bool overlapping_xfer_buffer(const xrram_desc& first, const xrram_desc& second);

// Bytes of SHRAM, sectors of XRRAM, 0 for the others.
u32 MEM_Avail(mem_pool pool);
u32 MEM_Largest(mem_pool pool);
void MEM_Info();

// A copy by the processor. `translate` makes no difference on this platform.
void MEM_Move(bool translate, void* destination, const void* source, u32 length);

void MEM_Defrag();
void mem_debug_init();

// For the adapter back-ends. `type` is MEM_LPRAM or MEM_SHRAM.
void* PAL_CO_AllocMemory(u8 type, u32 size);
void PAL_CO_FreeMemory(u8 type, void* block);
void* PAL_CO_MemConvert(void* pointer);

// For the console.
void show_xrram_pool();
void MEM_Move_Test();
