// Transfers between scatter-gather lists.
#pragma once

#include "platform/types.h"

struct hal_status;
struct sg_element;

enum dma_operation : u32 {
    DMA_OPERATION_MOVE = 1,
    DMA_OPERATION_XOR = 3, // of equal-sized sources; needs the engine
};

struct dma_transfer_request {
    u32 operation;
    u32 flags; // those of dma.h
    u32 total_length;
    u8 source_count;
    const sg_element* source_list;
    u8 destination_count;
    const sg_element* destination_list;
    hal_status* record; // its `host_tag` names the host command
    u32 xor_source_size;
};

// In a move by the processor one list is the host command's, from its first element on: the source with
// DMA_SOURCE_IS_HOST, else the destination. The other holds firmware pointers. Returns 0.
u32 HAL_API_DMA_SendCDB(const dma_transfer_request& request);
