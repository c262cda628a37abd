// Carries out a copy piece by piece, each by the processor or the DMA engine, as the kind of the list demands.
#include "core/host_copy.h"

#include "cache/cache.h"
#include "hal_norvik/bridge.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/timer.h"
#include "monitor/sampling.h"
#include "monitor/statistics.h"
#include "os/address.h"
#include "os/section.h"
#include "platform/cpu.h"
#include "platform/string.h"
#include "qx_tav/callouts.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "util/bits.h"
#include "util/xor_blocks.h"

namespace {

// The lists of these requests lie in the cache adapter's memory.
constexpr u32 REQ_ADAPTER_LIST = REQ_CACHE_FLUSH | REQ_EXPANSION_IO | REQ_MIXED_CACHE_LIST;

// For the moves whose end nobody asks about.
hal_status unwatched_transfers;

struct list_piece {
    u32 element;
    u32 offset; // in the element
    u64 address;
    u32 length;
    u32 place; // in the controller's buffer
};

// Calls `move` for each piece of the range that is no bit bucket, and ORs what it returns. `passed` sees every piece,
// the bit bucket's too, once `move` is done with it.
template <typename Move, typename Passed>
u32 for_each_piece(const logical_request& request, u32 offset, u32 length, Move move, Passed passed)
{
    u32 status = 0;
    u32 done = 0;
    for (u32 i = 0; i < request.sg_count && done < length; i++) {
        const sg_element& element = request.sg[i];
        if (offset >= element.length) {
            offset -= element.length;
            continue;
        }
        const u32 bytes = min(element.length - offset, length - done);
        const list_piece piece{i, offset, element.address + offset, bytes, done};
        if (element.address != SG_BIT_BUCKET)
            status |= move(piece);
        passed(piece);
        done += bytes;
        offset = 0;
    }
    return status;
}

template <typename Move>
u32 for_each_piece(const logical_request& request, u32 offset, u32 length, Move move)
{
    return for_each_piece(request, offset, length, move, [](const list_piece&) {});
}

void wait_for_transfer(const hal_status& record)
{
    const bool timed = IoPathVars.pms_running;
    const u32 start = timed ? HAL_API_Timer_ReadLPTimer() : 0;
    while (atomic_read(&record.sequence_count) != 0) {
        section_pause pause; // the completion needs the section
        cpu_relax();
    }
    if (timed)
        pms_count_transfer_wait(HAL_API_Timer_ReadLPTimer() - start);
}

// `start` takes further DMA flags and the record. A move that it refuses ends as failed; nothing else would end it.
template <typename Start>
u32 run_move(u32 flags, hal_status* transfer, Start start)
{
    const auto begin = [&](hal_status& record) {
        {
            section_guard guard;
            record.sequence_count++;
        }
        if (start(record.sequence_num, record) != 0)
            complete_transfer(record, TRANSFER_FAILED);
    };

    if ((flags & COPY_ASYNC) != 0) {
        begin(transfer != nullptr ? *transfer : unwatched_transfers);
        return 0;
    }
    hal_status record = {};
    begin(record);
    wait_for_transfer(record);
    return record.status;
}

u32 copy_command_piece(const logical_request& request, const list_piece& piece, u8* buffer, u32 flags)
{
    void* mapped = is_emp_command(request)
                       ? OS_phys_to_virt(request.sg[piece.element].address)
                       : OS_GetCissBufferVirtAddr(request.parent->command->Tag, CISS_BUFFER_DATA, piece.element);
    if (mapped == nullptr)
        return TRANSFER_FAILED;

    u8* host = static_cast<u8*>(mapped) + piece.offset;
    if ((flags & COPY_TO_HOST) != 0)
        vmk_Memcpy(host, buffer, piece.length);
    else
        vmk_Memcpy(buffer, host, piece.length);
    return 0;
}

u32 copy_piece_by_bridge(const logical_request& request, const list_piece& piece, u8* buffer, u32 flags)
{
    const bool in_adapter = (request.request_type & REQ_ADAPTER_LIST) != 0;
    void* listed = in_adapter ? OS_phys_to_virt(piece.address) : dma_pointer(piece.address);
    if (listed == nullptr)
        return TRANSFER_FAILED;

    void* destination = (flags & COPY_TO_HOST) != 0 ? listed : buffer;
    const void* source = (flags & COPY_TO_HOST) != 0 ? buffer : listed;
    if ((request.request_type & REQ_WAKES_TASK) != 0)
        MEM_Move(true, destination, source, piece.length);
    else
        HAL_API_Bridge_HostXfer(destination, source, piece.length);
    return 0;
}

u32 copy_piece_by_dma(const logical_request& request, const list_piece& piece, u64 buffer, u32 flags,
                      hal_status* transfer)
{
    const bool to_list = (flags & COPY_TO_HOST) != 0;
    u64 listed = piece.address;
    u32 dma_flags = 0;
    if ((flags & COPY_XOR) != 0)
        dma_flags |= DMA_XOR;
    if (to_list && (request.request_type & REQ_MIXED_CACHE_LIST) != 0 && is_read_cache_addr(listed))
        listed = dma_address(OS_phys_to_virt(listed)); // the read cache is host memory
    else if ((request.request_type & REQ_ADAPTER_LIST) != 0)
        dma_flags |= to_list ? DMA_DESTINATION_IN_ADAPTER : DMA_SOURCE_IN_ADAPTER;

    return run_move(flags, transfer, [&](u32 more_flags, hal_status& record) {
        return HAL_API_DMA_SimpleMove(dma_flags | more_flags, to_list ? buffer : listed, to_list ? listed : buffer,
                                      piece.length, record);
    });
}

u32 copy_piece(logical_request& request, const list_piece& piece, u64 controller_address, u32 flags,
               hal_status* transfer)
{
    const u64 buffer = controller_address + piece.place;
    if ((request.request_type & REQ_HOST_BUFFERS) != 0)
        return copy_command_piece(request, piece, dma_pointer(buffer), flags);
    if ((flags & COPY_BY_BRIDGE) != 0)
        return copy_piece_by_bridge(request, piece, dma_pointer(buffer), flags);
    return copy_piece_by_dma(request, piece, buffer, flags, transfer);
}

} // namespace

u32 MEM_SGHostCopy(logical_request& request, u64 controller_address, u32 length, u32 offset, u32 flags,
                   hal_status* transfer)
{
    return for_each_piece(request, offset, length, [&](const list_piece& piece) {
        return copy_piece(request, piece, controller_address, flags, transfer);
    });
}

// Each piece is folded into the second buffer while it is fresh from the host, the bit bucket's pieces too: the copy
// holds for them whatever it held before, and that is what goes on from there. A flush's list lies in the adapter's
// memory, which nobody changes meanwhile: the engine reads each piece once for both buffers.
u32 copy_from_host_into_two(logical_request& request, u8* copy, u8* second, u32 length, u32 offset, bool xor_second)
{
    if ((request.request_type & REQ_CACHE_FLUSH) != 0)
        return MEM_SGHostMulticast(request, dma_address(copy), dma_address(second), length, offset, false, xor_second,
                                   nullptr, 0);

    const auto fold = [&](const list_piece& piece) {
        if (xor_second)
            xor_into(second + piece.place, copy + piece.place, piece.length);
        else
            vmk_Memcpy(second + piece.place, copy + piece.place, piece.length);
    };
    return for_each_piece(
        request, offset, length,
        [&](const list_piece& piece) { return copy_piece(request, piece, dma_address(copy), COPY_FROM_HOST, nullptr); },
        fold);
}

u32 MEM_SGHostMulticast(logical_request& request, u64 first, u64 second, u32 length, u32 offset, bool xor_both,
                        bool xor_second, hal_status* transfer, u32 flags)
{
    u32 dma_flags = 0;
    if (xor_both)
        dma_flags |= DMA_XOR;
    if (xor_second)
        dma_flags |= DMA_MULTICAST_XOR;

    return for_each_piece(request, offset, length, [&](const list_piece& piece) {
        return run_move(flags, transfer, [&](u32 more_flags, hal_status& record) {
            return HAL_API_DMA_MulticastMove(dma_flags | more_flags, piece.address, first + piece.place,
                                             second + piece.place, piece.length, record);
        });
    });
}

u32 host_data_length(const logical_request& request)
{
    u32 length = 0;
    for (u32 i = 0; i < request.sg_count; i++)
        length += request.sg[i].length;
    return length;
}

u32 copy_to_host(logical_request& request, const void* data, u32 length)
{
    return MEM_SGHostCopy(request, dma_address(data), length, 0, COPY_TO_HOST | COPY_BY_BRIDGE, nullptr);
}

u32 copy_from_host(logical_request& request, void* data, u32 length)
{
    return MEM_SGHostCopy(request, dma_address(data), length, 0, COPY_FROM_HOST | COPY_BY_BRIDGE, nullptr);
}
