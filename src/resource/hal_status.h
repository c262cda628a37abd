// The transfer record, through which every move, fill, check and XOR reports.
//
// Whoever starts an operation raises `sequence_count` first. Each completion lowers it, and the one that reaches 0 runs
// `callback`. Without the DMA engine that happens inside the call that starts the operation.
#pragma once

#include "platform/types.h"

struct physical_request;

// hal_status::status
enum : u16 {
    NON_FATAL_ERROR = 0x01,
    TRANSFER_FAILED = 0x04,
    TRANSFER_MISCOMPARE = 0x20,
};

// hal_status::flags
enum : u16 {
    CACHE_DMA_WAIT = 0x001,
    CACHE_DMA_NO_WAIT = 0x002,      // CallbackDMA continues the logical request that holds the record
    CACHE_DMA_HOST_DONE = 0x004,    // the transfer has ended and the host has its answer; the request is not yet free
    DMA_CONTINUES_PHYSICAL = 0x010, // CallbackDMA hands `pal_sequence_request` to `callback_sub`
    DMA_CALLS_FUNCTION = 0x040,     // CallbackDMA calls `callback_plain`
    DMA_ON_SEQUENCE_HEAD = 0x100,   // only as a mode of SetDMACallback: arm the record of the request's `sequence`
    CACHE_DMA_FREE_AT_END = 0x200,  // the end of the transfer frees the logical request
};

struct hal_status {
    u16 status;
    u16 flags;
    u32 sequence_count; // operations started and not yet completed
    void (*callback)(hal_status&);
    void* dma_sequence_request;
    physical_request* pal_sequence_request;
    void (*callback_sub)(physical_request&);
    void (*callback_plain)();
    u32 offset_to_first_mismatch;
    u32 sequence_num; // further DMA flags for the moves that the scatter-gather copies start
    u64 host_tag;     // of the command whose buffers a copy by the processor reaches
};
