// The cache adapter's DMA engine: the pool of command blocks, the chain they form and the queue of their completions.
//
// Blocks are taken and appended inside the section; completions are drained by the adapter's interrupt, also inside
// it. A block stays taken until the block behind it has completed, because the engine reads its link once more.
#pragma once

#include "wire/cache_adapter.h"

struct hal_status;

// The 192 bytes that the engine reads, and what the firmware keeps beside them.
struct dma_pool_block {
    dma_command_block block;
    hal_status* record;
    bus_address self;
    dma_pool_block* predecessor; // the end of the chain when this one was appended
    void* extension;             // SHRAM holding lists, freed at completion
};
static_assert(sizeof(dma_pool_block) == 224);

constexpr u32 DMA_POOL_BLOCKS = 2048;

// Whether HAL_API_DMA_Init found the engine and set it up.
bool dma_engine_ready();

// A cleared block without extension. Sleeps a tick at a time while the pool is empty.
dma_pool_block& HAL_DMA_Get_Init_CDB();
void HAL_DMA_SendRequest(dma_pool_block& block);
// Drains the completion queue.
void HAL_DMA_HWInterrupt(u8 vector, u32 status);
void HAL_DMA_ReturnCompletion(u64 entry);
// Sends an empty block and waits for it. Returns 0.
u32 HAL_DMA_Test();

// A slot for a stretch of memory.
void set_slot(dma_slot& slot, bus_address address, u32 count, u8 memory);
// Spins until the record's count is 0.
void wait_for_record(const hal_status& record);
