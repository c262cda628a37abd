/*
 * Carries out a move or an XOR between two scatter-gather lists and reports the outcome through
 * the request's record. HAL_API_DMA_SendCDB picks the way: the processor copies when neither side
 * is flagged as adapter memory, short or split moves become a series of simple moves, and longer
 * moves and XORs become one command block with its lists in SHRAM. Work given to the engine may
 * still be running when the call returns. Such a block owns its lists from then on, and
 * HAL_DMA_ReturnCompletion frees them.
 */
#include "hal_norvik/dma_lists.h"

#include "hal_norvik/dma.h"
#include "hal_norvik/dma_engine.h"
#include "log/log.h"
#include "os/address.h"
#include "os/section.h"
#include "platform/string.h"
#include "qx_tav/callouts.h"
#include "resource/hal_status.h"
#include "resource/memory_pools.h"
#include "util/bits.h"
#include "wire/ciss.h"

namespace {

// A position in one of the two lists.
struct list_walk {
    const sg_element* elements;
    u32 count;
    const u64* host_tag; // null for firmware pointers
    // Until the walk has ended, `offset` stays below the length of element `index`, unless that
    // element is empty.
    u32 index = 0;
    u32 offset = 0;

    bool ended() const { return index == count; }
    // Reads elements[index], so it may be called only while ended() is false.
    u32 left_in_element() const { return elements[index].length - offset; }

    // Null when the element cannot be reached.
    u8* place() const
    {
        // A host buffer is found by the command's tag and the element's index, not by the
        // element's address; the index must therefore count from the command's first element.
        u8* start = host_tag == nullptr
                        ? dma_pointer(elements[index].address)
                        : static_cast<u8*>(OS_GetCissBufferVirtAddr(*host_tag, CISS_BUFFER_DATA, index));
        return start == nullptr ? nullptr : start + offset;
    }

    // `bytes` must not exceed left_in_element(), or the difference there would wrap. With elements
    // of 512 and 1024 bytes, advance(512) leads to index 1, offset 0. Advancing by 0 steps past an
    // empty element.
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
    // The tag goes to one walk only; the other resolves its addresses as firmware pointers.
    list_walk from = {request.source_list, request.source_count, from_host ? tag : nullptr};
    list_walk to = {request.destination_list, request.destination_count, from_host ? nullptr : tag};

    for (u32 left = request.total_length; left != 0;) {
        if (from.ended() || to.ended())
            return false;
        // The piece ends where either list changes elements: 4096 bytes against 1024 and 3072 are
        // copied as 1024, then 3072.
        const u32 piece = min(left, min(from.left_in_element(), to.left_in_element()));
        const u8* source = from.place();
        u8* destination = to.place();
        // An empty piece may have a null address: nothing is copied, and the walks still move on.
        if (piece != 0 && (source == nullptr || destination == nullptr))
            return false;
        vmk_Memcpy(destination, source, piece);
        from.advance(piece);
        to.advance(piece);
        left -= piece;
    }
    return true;
}

// The memory type is the top byte of the extension: 0x02000000 gives 2.
u8 memory_of(const sg_element& element)
{
    return static_cast<u8>(element.extension.get() >> 24);
}

// Byte 12 of an element.
bool element_says_adapter(const sg_element& element)
{
    return (element.extension.get() & DMA_SOURCE_IN_ADAPTER) != 0;
}

// Null when SHRAM has nothing to spare inside the section. Taken before the block, so that a failure leaves the pool
// as it was.
dma_slot* take_extension(u32 entries)
{
    // Null here is no failure. The callers tell the two apart by the number of entries they asked
    // for.
    if (entries == 0)
        return nullptr;
    return static_cast<dma_slot*>(
        __mem_alloc(MEM_SHRAM, in_section() ? MEM_NO_WAIT : MEM_WAIT, entries * sizeof(dma_slot)));
}

// One move per piece where the two lists overlap; the record completes once, with the last piece.
void move_piece_by_piece(const dma_transfer_request& request)
{
    hal_status& record = *request.record;
    // The callback is set aside while pieces are still to come, and goes back just before the last
    // one is sent or a failure is reported.
    void (*const callback)(hal_status&) = record.callback;
    record.callback = nullptr;
    u32 source_index = 0, source_offset = 0, destination_index = 0, destination_offset = 0;
    for (u32 left = request.total_length; left != 0;) {
        if (source_index == request.source_count || destination_index == request.destination_count) {
            record.callback = callback;
            complete_transfer(record, TRANSFER_FAILED);
            return;
        }
        const sg_element& from = request.source_list[source_index];
        const sg_element& to = request.destination_list[destination_index];
        const u32 piece = min(left, min(from.length.get() - source_offset, to.length.get() - destination_offset));
        u64 source = from.address.get() + source_offset;
        // Copied afresh for each piece, so that DMA_NO_COMPLETION set for one piece does not carry
        // over to the last.
        u32 flags = request.flags;
        if (flags & DMA_SOURCE_IS_HOST) {
            flags |= DMA_DESTINATION_IN_ADAPTER;
        } else if ((flags & DMA_SPLIT) == 0 || element_says_adapter(from)) {
            // Without DMA_SPLIT the whole source counts as adapter memory; with it, each element
            // says for itself.
            flags |= DMA_SOURCE_IN_ADAPTER;
        } else {
            // This element holds a firmware pointer, so it is turned into a bus address, and the
            // flags that describe an adapter source are dropped.
            source = OS_virt_to_phys(dma_pointer(source));
            flags = (flags & ~(DMA_XOR | DMA_SOURCE_IN_ADAPTER)) | DMA_BOTH_BUS_ADDRESSES;
        }
        // `left` is lowered before the test, so 0 marks this piece as the last, and only this one
        // goes out without DMA_NO_COMPLETION.
        left -= piece;
        if (left == 0)
            record.callback = callback;
        else
            flags |= DMA_NO_COMPLETION;
        HAL_API_DMA_SimpleMove(flags, source, to.address.get() + destination_offset, piece, record);
        if ((source_offset += piece) == from.length.get()) {
            source_index++;
            source_offset = 0;
        }
        if ((destination_offset += piece) == to.length.get()) {
            destination_index++;
            destination_offset = 0;
        }
    }
}

// A list of one element goes into the slot; a longer one is copied to `room`, and the slot points at it. Returns the
// entries used.
u32 put_list(dma_slot& slot, dma_slot* room, const sg_element* elements, u8 count, bool host_side, u32 length)
{
    // Only the host's elements name their memory; the other side is taken as adapter memory
    // throughout.
    auto type_of = [&](u32 index) { return host_side ? memory_of(elements[index]) : u8{DMA_MEMORY_ADAPTER}; };
    if (count == 1) {
        // The slot takes the transfer's length, not the element's, which may be longer.
        set_slot(slot, elements[0].address.get(), length, type_of(0));
        return 0;
    }
    for (u32 index = 0; index < count; index++) {
        const u8 last = index + 1 == count ? DMA_LIST_LAST : 0;
        set_slot(room[index], elements[index].address.get(), elements[index].length.get(),
                 static_cast<u8>(type_of(index) | last));
    }
    // For a list the slot's count is the size of the list in bytes, not the amount of data.
    set_slot(slot, OS_virt_to_phys(room), count * sizeof(dma_slot), DMA_SLOT_IS_LIST);
    return count;
}

void move_on_engine(const dma_transfer_request& request)
{
    // A single element fits the slot and needs no room: 5 sources and 1 destination take 5
    // entries, 1 and 1 take none.
    const auto listed = [](u8 count) { return count > 1 ? u32{count} : 0; };
    dma_slot* room = take_extension(listed(request.source_count) + listed(request.destination_count));
    if (room == nullptr && listed(request.source_count) + listed(request.destination_count) != 0) {
        complete_transfer(*request.record, TRANSFER_FAILED);
        return;
    }
    const bool from_host = (request.flags & DMA_SOURCE_IS_HOST) != 0;
    dma_pool_block& block = HAL_DMA_Get_Init_CDB();
    block.extension = room;
    block.block.opcode = DMA_OP_COPY;
    block.block.count = request.total_length;
    const u32 used = put_list(block.block.source[0], room, request.source_list, request.source_count, from_host,
                              request.total_length);
    // The destination's list follows the source's in the same allocation; `used` is 0 when the
    // source went into its slot.
    put_list(block.block.destination[0], room + used, request.destination_list, request.destination_count, !from_host,
             request.total_length);
    block.record = request.record;
    // Sent last: from here on the engine may run the block and its completion may free the lists.
    HAL_DMA_SendRequest(block);
}

// Each source is `xor_source_size` bytes: of one element, where the source list has one, else the next stretch of the
// list, which may span elements.
void xor_on_engine(const dma_transfer_request& request)
{
    const u32 size = request.xor_source_size;
    // 65536 bytes in sources of 16384 make 4 sources. A size of 0 gives 0 sources, which is
    // refused below, and avoids the division.
    const u32 sources = size == 0 ? 0 : request.total_length / size;
    if (sources == 0 || sources > DMA_MOST_SOURCES || request.destination_count == 0 || request.source_count == 0) {
        UART_Print("HAL_API_DMA_SendCDB: cannot XOR %u bytes in sources of %u\n", request.total_length, size);
        complete_transfer(*request.record, TRANSFER_FAILED);
        return;
    }
    // The end of a source can cut an element in two and so add one entry, at most once per source;
    // hence the extra DMA_MOST_SOURCES entries.
    const u32 room_entries = request.source_count > 1 ? request.source_count + DMA_MOST_SOURCES : 0;
    dma_slot* room = take_extension(room_entries);
    if (room == nullptr && room_entries != 0) {
        complete_transfer(*request.record, TRANSFER_FAILED);
        return;
    }

    dma_pool_block& block = HAL_DMA_Get_Init_CDB();
    dma_command_block& command = block.block;
    block.extension = room;
    command.opcode = DMA_OP_XOR;
    command.count = size;
    command.sources = static_cast<u8>(sources);
    command.control |= DMA_MANY_SOURCES;
    const sg_element& target = request.destination_list[0];
    set_slot(command.destination[0], target.address.get(), size, memory_of(target));

    // The position in the source list runs on from one source to the next, and `used` counts the
    // entries of `room` that are taken.
    u32 index = 0, offset = 0, used = 0;
    for (u32 source = 0; source < sources; source++) {
        command.multipliers[source] = 1;
        if (request.source_count == 1) {
            // With one element the sources lie end to end in it: source 2 of 4096 bytes starts
            // 8192 bytes in.
            set_slot(command.source[source], request.source_list[0].address.get() + u64{source} * size, size,
                     DMA_MEMORY_ADAPTER);
            continue;
        }
        dma_slot* first = room + used;
        u32 entries = 0;
        for (u32 left = size; left != 0 && index < request.source_count;) {
            const sg_element& element = request.source_list[index];
            // With sources of 4096 and elements of 6144 and 2048, source 0 is one entry of 4096,
            // and source 1 is two entries of 2048, one from each element.
            const u32 take = min(left, element.length.get() - offset);
            set_slot(first[entries++], element.address.get() + offset, take, memory_of(element));
            left -= take;
            if ((offset += take) == element.length.get()) {
                index++;
                offset = 0;
            }
        }
        // A source in one piece needs no list. Its entry is copied into the slot, and as `used`
        // stays put, the next source writes over it.
        if (entries == 1) {
            command.source[source] = first[0];
        } else {
            first[entries - 1].memory |= DMA_LIST_LAST;
            set_slot(command.source[source], OS_virt_to_phys(first), entries * sizeof(dma_slot), DMA_SLOT_IS_LIST);
            used += entries;
        }
    }
    block.record = request.record;
    HAL_DMA_SendRequest(block);
}

} // namespace

// The return value is 0 on every path, so the caller learns of a failed transfer from the record
// alone.
u32 HAL_API_DMA_SendCDB(const dma_transfer_request& request)
{
    if (request.operation != DMA_OPERATION_MOVE && request.operation != DMA_OPERATION_XOR) {
        UART_Print("HAL_API_DMA_SendCDB: Invalid opcode 0x%x\n", request.operation);
        return 0;
    }
    const bool in_adapter = (request.flags & (DMA_SOURCE_IN_ADAPTER | DMA_DESTINATION_IN_ADAPTER)) != 0;
    // Tested before the engine's state, so that copies by the processor work without an engine.
    if (request.operation == DMA_OPERATION_MOVE && !in_adapter) {
        complete_transfer(*request.record, copy_between_lists(request) ? 0 : TRANSFER_FAILED);
        return 0;
    }
    if (!dma_engine_ready()) {
        complete_transfer(*request.record, TRANSFER_FAILED);
        return 0;
    }
    // Up to 3 elements on both sides go piece by piece, while 4 against 1 becomes one block. A
    // split move never becomes one block, because put_list would take every firmware element for
    // adapter memory.
    if (request.operation == DMA_OPERATION_XOR)
        xor_on_engine(request);
    else if ((request.flags & DMA_SPLIT) || (request.source_count <= 3 && request.destination_count <= 3))
        move_piece_by_piece(request);
    else
        move_on_engine(request);
    return 0;
}
