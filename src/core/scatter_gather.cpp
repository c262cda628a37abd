// Walks a logical request's scatter-gather list, strip by strip, to build the list of one physical request.
#include "core/scatter_gather.h"

#include "log/lockup.h"
#include "log/log.h"
#include "os/address.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "resource/request_views.h"
#include "util/bits.h"

void* bit_bucket;
bool bit_bucket_writes_detected;
bool bit_bucket_writes_reported;

namespace {

constexpr u32 BIT_BUCKET_SIZE = 64 * KIB;
// An adapter's form of a long list needs room for its chain elements as well.
constexpr u32 ADAPTER_CHAIN_ELEMENTS = 2;

struct sg_walk {
    const sg_element* element;
    const sg_element* end;
    u64 offset;     // from the start of `element`; may lie beyond it
    u64 strip_left; // bytes
    u32 strip_size;
    u32 gap;
    u32 bytes_left;
};

struct sg_piece {
    u64 address; // or SG_BIT_BUCKET
    u32 length;  // 0 when the list has ended
};

sg_piece next_scatter_gather(sg_walk& walk)
{
    if (walk.strip_left == 0) {
        walk.offset += walk.gap;
        walk.strip_left = walk.strip_size;
    }
    for (; walk.element != walk.end && walk.offset >= walk.element->length; walk.element++)
        walk.offset -= walk.element->length;
    if (walk.element == walk.end)
        return {};

    const u64 wanted = min<u64>(walk.strip_left, walk.bytes_left);
    sg_piece piece = {walk.element->address, static_cast<u32>(min(walk.element->length - walk.offset, wanted))};
    if (piece.address == SG_BIT_BUCKET)
        piece.length = min(piece.length, BIT_BUCKET_SIZE);
    else
        piece.address += walk.offset;

    walk.offset += piece.length;
    walk.strip_left -= piece.length;
    walk.bytes_left -= piece.length;
    return piece;
}

u32 count_pieces(sg_walk walk)
{
    u32 count = 0;
    while (walk.bytes_left != 0 && next_scatter_gather(walk).length != 0)
        count++;
    return count;
}

void take_overflow_lists(physical_transfer& transfer, u32 elements)
{
    if (transfer.sg_ptr != nullptr || transfer.PAL_sg_ptr != nullptr)
        LOCKUP(LU_SG_BAD_ELEMENT);
    transfer.PAL_sg_ptr = __mem_alloc(MEM_SHRAM, MEM_WAIT, (elements + ADAPTER_CHAIN_ELEMENTS) * sizeof(sg_element));
    transfer.sg_ptr = static_cast<sg_overflow*>(
        __mem_alloc(MEM_LPRAM, MEM_WAIT, sizeof(sg_overflow) + elements * sizeof(sg_element)));
    transfer.sg_ptr->other_users = 0;
}

// Notes that element `index` is the bit bucket, and returns its address in the form that the list uses.
u64 place_bit_bucket(physical_transfer& transfer, u32 index)
{
    if (transfer.host_sg_flags == 0)
        return reinterpret_cast<uintptr_t>(bit_bucket);

    // The flags must not become 0, which would say that the list holds pointers.
    const u64 others = index < INLINE_SG_ELEMENTS ? transfer.host_sg_flags & ~(u64{1} << index) : 0;
    transfer.host_sg_flags = others != 0 ? others : SG_ALL_BUS_ADDRESSES;
    return OS_virt_to_phys(bit_bucket);
}

bool lengthen_list(logical_request& request, u32 elements)
{
    void* longer = __mem_alloc(MEM_LPRAM, MEM_NO_WAIT, elements * sizeof(sg_element));
    if (longer == nullptr)
        return false;
    request.sg = static_cast<sg_element*>(vmk_Memcpy(longer, request.simple_array, sizeof(request.simple_array)));
    return true;
}

} // namespace

void sg_init()
{
    xrram_desc* never_freed = nullptr;
    bit_bucket = XRRAM_Alloc(BIT_BUCKET_SIZE / SECTOR_SIZE, &never_freed, 1);
}

void build_sg(physical_request& request, u32 first_strip, u16 strip, u32 gap)
{
    physical_transfer& transfer = request.transfer;
    const logical_request& logical = *request.logical;
    sg_walk walk = {
        .element = logical.sg,
        .end = logical.sg + logical.sg_count,
        .offset = transfer.sg_offset,
        .strip_left = gap == 0 ? transfer.bytes_to_transfer : u64{first_strip} * SECTOR_SIZE,
        .strip_size = strip * SECTOR_SIZE,
        .gap = gap,
        .bytes_left = transfer.bytes_to_transfer,
    };

    u32 count = 0;
    for (; walk.bytes_left != 0; count++) {
        const sg_piece piece = next_scatter_gather(walk);
        if (piece.length == 0) {
            print_physical(__func__, request);
            LOCKUP(LU_SG_BAD_ELEMENT);
        }
        if (count == INLINE_SG_ELEMENTS)
            take_overflow_lists(transfer, 1 + count_pieces(walk));
        const u64 address = piece.address == SG_BIT_BUCKET ? place_bit_bucket(transfer, count) : piece.address;
        transfer.element(count) = {address, piece.length, 0};
    }
    transfer.sg_count = count;
}

bool sg_copy_subset(logical_request& request, sg_cursor& cursor, u32 length)
{
    const u32 most_elements = cursor.elements_left;
    request.sg = request.simple_array;
    request.sg_count = 0;

    while (length != 0 && cursor.elements_left != 0) {
        if (request.sg_count == INLINE_SG_ELEMENTS && !lengthen_list(request, most_elements))
            break;

        const sg_element& source = *cursor.element;
        const u32 piece = min(source.length - cursor.offset, length);
        const u64 address = source.address == SG_BIT_BUCKET ? SG_BIT_BUCKET : source.address + cursor.offset;
        request.sg[request.sg_count++] = {address, piece, 0};

        length -= piece;
        cursor.offset += piece;
        if (cursor.offset == source.length)
            cursor = {cursor.element + 1, 0, cursor.elements_left - 1};
    }
    return request.sg != request.simple_array;
}

bool any_sg_element_misaligned(const logical_request& request)
{
    for (u32 i = 0; i + 1 < request.sg_count; i++) {
        if (request.sg[i].length % SECTOR_SIZE != 0)
            return true;
    }
    return false;
}

void check_for_bit_bucket_writes()
{
    if (bit_bucket_writes_detected && !bit_bucket_writes_reported) {
        UART_Print("Host has submitted Bit-Bucket write requests!\n");
        bit_bucket_writes_reported = true;
    }
}
