// The operations as the processor does them. The firmware does not drive the engine yet; work that needs it fails.
#include "hal_norvik/dma.h"

#include "log/lockup.h"
#include "log/log.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "util/xor_blocks.h"
#include "wire/endian.h"

namespace {

struct pattern_unit {
    le<u64> low;
    le<u64> high;
};

bool move_needs_engine(u32 flags)
{
    if (flags & (DMA_SOURCE_IN_ADAPTER | DMA_DESTINATION_IN_ADAPTER))
        return true;
    return (flags & (DMA_SOURCE_IS_HOST | DMA_DESTINATION_IS_HOST)) && (flags & DMA_BOTH_BUS_ADDRESSES);
}

u32 finish(u32 flags, hal_status& record, u16 status)
{
    if ((flags & DMA_NO_COMPLETION) == 0) {
        complete_transfer(record, status);
    } else if (status != 0) {
        section_guard guard;
        record.status |= status;
    }
    return 0;
}

void require_whole_units(u32 length)
{
    if (length % sizeof(pattern_unit) != 0)
        LOCKUP(HAL_BAD_DMA_CDB);
}

bool holds_pattern(const u8* bytes, u32 length, u64 high, u64 low)
{
    u64 difference = 0;
    for (u32 at = 0; at < length; at += sizeof(pattern_unit)) {
        u64 words[2];
        vmk_Memcpy(words, bytes + at, sizeof(words));
        difference |= (words[0] ^ low) | (words[1] ^ high);
    }
    return difference == 0;
}

} // namespace

u32 HAL_API_DMA_Init(u32& xor_address, u8& multiplier_shift)
{
    xor_address = 0;
    multiplier_shift = 0;
    return 1;
}

void complete_transfer(hal_status& record, u16 status)
{
    section_guard guard;
    record.status |= status;
    if (record.sequence_count != 0 && --record.sequence_count == 0 && record.callback != nullptr)
        record.callback(record); // CallbackDMA, as SetDMACallback armed it
}

u32 HAL_API_DMA_SimpleMove(u32 flags, u64 source, u64 destination, u32 length, hal_status& record)
{
    if (move_needs_engine(flags))
        return finish(flags, record, TRANSFER_FAILED);
    if (source == 0 || destination == 0) {
        UART_Print("tav: HAL_API_DMA_SimpleMove: Address of 0!!!  src_addr is 0x%p, dest_addr is 0x%p\n",
                   dma_pointer(source), dma_pointer(destination));
        return finish(flags, record, TRANSFER_FAILED);
    }

    if (flags & DMA_XOR)
        xor_into(dma_pointer(destination), dma_pointer(source), length);
    else
        vmk_Memmove(dma_pointer(destination), dma_pointer(source), length);
    return finish(flags, record, 0);
}

// Its source is always the adapter's memory.
u32 HAL_API_DMA_MulticastMove(u32 flags, u64, u64, u64, u32, hal_status& record)
{
    return finish(flags, record, TRANSFER_FAILED);
}

u32 HAL_API_DMA_PatternFill(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    if (flags & DMA_DESTINATION_IN_ADAPTER)
        return finish(flags, record, TRANSFER_FAILED);

    u8* bytes = dma_pointer(address);
    if (high == 0 && low == 0) {
        vmk_Memset(bytes, 0, length);
    } else {
        require_whole_units(length);
        for (u32 at = 0; at < length; at += sizeof(pattern_unit))
            view_as<pattern_unit>(bytes + at) = {low, high};
    }

    section_guard guard;
    if (record.sequence_count != 0)
        record.sequence_count--;
    return 0;
}

u32 HAL_API_DMA_PatternCheck(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    require_whole_units(length);
    if (flags & DMA_SOURCE_IN_ADAPTER)
        return finish(flags, record, TRANSFER_FAILED);
    complete_transfer(record, holds_pattern(dma_pointer(address), length, high, low) ? 0 : TRANSFER_MISCOMPARE);
    return 0;
}
