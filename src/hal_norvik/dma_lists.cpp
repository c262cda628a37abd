#include "hal_norvik/dma_lists.h"

#include "hal_norvik/dma.h"
#include "log/log.h"
#include "platform/string.h"
#include "qx_tav/callouts.h"
#include "resource/hal_status.h"
#include "util/bits.h"
#include "wire/ciss.h"

namespace {

// A position in one of the two lists.
struct list_walk {
    const sg_element* elements;
    u32 count;
    const u64* host_tag; // null for firmware pointers
    u32 index = 0;
    u32 offset = 0;

    bool ended() const { return index == count; }
    u32 left_in_element() const { return elements[index].length - offset; }

    // Null when the element cannot be reached.
    u8* place() const
    {
        u8* start = host_tag == nullptr
                        ? dma_pointer(elements[index].address)
                        : static_cast<u8*>(OS_GetCissBufferVirtAddr(*host_tag, CISS_BUFFER_DATA, index));
        return start == nullptr ? nullptr : start + offset;
    }

    void advance(u32 bytes)
    {
        offset += bytes;
        if (left_in_element() == 0) {
            index++;
            offset = 0;
        }
    }
};

// False when a list is too short, or a piece of it cannot be reached.
bool copy_between_lists(const dma_transfer_request& request)
{
    const bool from_host = (request.flags & DMA_SOURCE_IS_HOST) != 0;
    const u64* tag = &request.record->host_tag;
    list_walk from = {request.source_list, request.source_count, from_host ? tag : nullptr};
    list_walk to = {request.destination_list, request.destination_count, from_host ? nullptr : tag};

    for (u32 left = request.total_length; left != 0;) {
        if (from.ended() || to.ended())
            return false;
        const u32 piece = min(left, min(from.left_in_element(), to.left_in_element()));
        const u8* source = from.place();
        u8* destination = to.place();
        if (piece != 0 && (source == nullptr || destination == nullptr))
            return false;
        vmk_Memcpy(destination, source, piece);
        from.advance(piece);
        to.advance(piece);
        left -= piece;
    }
    return true;
}

} // namespace

u32 HAL_API_DMA_SendCDB(const dma_transfer_request& request)
{
    if (request.operation != DMA_OPERATION_MOVE && request.operation != DMA_OPERATION_XOR) {
        UART_Print("HAL_API_DMA_SendCDB: Invalid opcode 0x%x\n", request.operation);
        return 0;
    }
    const bool needs_engine = request.operation == DMA_OPERATION_XOR ||
                              (request.flags & (DMA_SOURCE_IN_ADAPTER | DMA_DESTINATION_IN_ADAPTER)) != 0;
    const bool done = !needs_engine && copy_between_lists(request);
    complete_transfer(*request.record, done ? 0 : TRANSFER_FAILED);
    return 0;
}
