// Moving, filling, checking and XORing memory.
//
// The cache adapter's engine does the work that involves its memory or bus addresses; the processor does the rest.
// Every operation reports through a transfer record, whose `sequence_count` the caller has raised beforehand. Work done
// by the processor completes inside the call, callback included: touch no request afterwards that it may have freed.
#pragma once

#include "platform/types.h"

struct hal_status;

enum : u32 {
    DMA_DESTINATION_IS_HOST = 0x0001,
    DMA_SOURCE_IS_HOST = 0x0002,
    DMA_XOR = 0x0008, // into the destination; only this flag chooses XOR
    DMA_SOURCE_IN_ADAPTER = 0x0020,
    DMA_DESTINATION_IN_ADAPTER = 0x0040,
    DMA_MULTICAST_XOR = 0x0080, // copy to the first destination, XOR into the second
    DMA_SPLIT = 0x0100,         // a move between lists goes piece by piece
    DMA_BOTH_BUS_ADDRESSES = 0x0800,
    DMA_WAIT = 0x4000,          // until the record's count is 0
    DMA_NO_COMPLETION = 0x8000, // leave the record's count alone
};

// A firmware pointer as the operations take it, and back.
inline u64 dma_address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

inline u8* dma_pointer(u64 address)
{
    return reinterpret_cast<u8*>(address); // NOLINT(performance-no-int-to-ptr)
}

// Builds the engine's pool and queue. Returns 1 when there is no engine.
u32 HAL_API_DMA_Init(u32& xor_address, u8& multiplier_shift);

// All return 0 when the work was started; how it ended is in the record's `status`.
u32 HAL_API_DMA_SimpleMove(u32 flags, u64 source, u64 destination, u32 length, hal_status& record);
// With DMA_XOR it starts nothing, touches not the record, and returns 1.
u32 HAL_API_DMA_MulticastMove(u32 flags, u64 source, u64 first, u64 second, u32 length, hal_status& record);

// The pattern has 128 bits. The length is a multiple of 16, except to fill with zeros. A fill by the processor calls no
// callback.
u32 HAL_API_DMA_PatternFill(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record);
u32 HAL_API_DMA_PatternCheck(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record);

// The engine's sequence from the 128-bit seed, plain or with every word inverted. A fill of memory that is not the
// adapter's is done by the processor; a check needs the engine.
u32 HAL_API_DMA_LFSRFill(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record);
u32 HAL_API_DMA_LFSRFillInv(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record);
u32 HAL_API_DMA_LFSRCheck(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record);
u32 HAL_API_DMA_LFSRCheckInv(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record);

// Ends one of the record's operations with these status bits; the last one calls its callback, inside the section.
void complete_transfer(hal_status& record, u16 status = 0);
