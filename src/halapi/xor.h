// Continuing a request when its transfers have ended, and the zero fill and zero check of the parity code.
#pragma once

#include "platform/types.h"

struct hal_status;
struct logical_request;
struct physical_request;

// Requests that wait for their transfers, newest first. Guarded by the section.
extern physical_request* dma_wait_physicals;
extern logical_request* dma_wait_logicals;

enum dma_wait_target : u8 {
    DMA_WAIT_OWN_TRANSFERS,
    DMA_WAIT_SEQUENCE_HEAD, // those of the request's `sequence`
};

// Each arms a record once. That must happen before its last operation can complete: a record whose count is already 0
// is not completed again. The continuation runs inside the section, and may arm the record anew.
void SetDMACallback(void (*function)(physical_request&), physical_request& request,
                    dma_wait_target target = DMA_WAIT_OWN_TRANSFERS);
void SetDMACallback(void (*function)(), physical_request& request);
// For the cache: the request goes on in cache_logical_complete_isr, failed if its transfer failed.
void SetDMACallback(logical_request& request);
void AddLogicalTo_DMA_WaitQ(logical_request& request);

void CallbackDMA(hal_status& record);

void XOR_ZeroFill(void* buffer, u32 length, hal_status& record, u32 flags = 0);
// Whether the region is all zeros. The length is a multiple of 16.
bool XOR_ZeroCheck(const void* buffer, u32 length, u32 flags = 0);
