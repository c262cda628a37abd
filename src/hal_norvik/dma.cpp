// The operations: on the engine where the adapter's memory or bus addresses are involved, else on the processor.
// Without the engine, work that needs it fails.
#include "hal_norvik/dma.h"

#include "hal_norvik/dma_engine.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/address.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "util/bits.h"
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

// Where an operation's block goes: its record is attached, and it is appended.
void send(dma_pool_block& block, hal_status& record, u32 flags)
{
    block.record = &record;
    HAL_DMA_SendRequest(block);
    if (flags & DMA_WAIT)
        wait_for_record(record);
}

bus_address bus_of(u64 pointer)
{
    return OS_virt_to_phys(dma_pointer(pointer));
}

// The pattern and LFSR forms name one stretch of adapter memory, and carry their 128 bits in the second slot.
dma_pool_block& pattern_block(u8 opcode, u64 high, u64 low, u64 address, u32 length)
{
    dma_pool_block& block = HAL_DMA_Get_Init_CDB();
    block.block.opcode = opcode;
    block.block.count = length;
    set_slot(block.block.destination[0], address, length, DMA_MEMORY_ADAPTER);
    view_as<pattern_unit>(&block.block.destination[1]) = {low, high};
    return block;
}

struct move_ends {
    dma_slot source;
    dma_slot destination;
    bool writes = true; // false for a destination that takes nothing
};

move_ends ends_of_move(u32 flags, u64 source, u64 destination, u32 length)
{
    move_ends ends{};
    const bool both_bus = (flags & DMA_BOTH_BUS_ADDRESSES) != 0;
    auto put = [length](dma_slot& slot, u64 address, bool as_is, u8 memory) {
        set_slot(slot, as_is ? address : bus_of(address), length, memory);
    };
    const u8 source_memory = (flags & DMA_SOURCE_IN_ADAPTER) ? DMA_MEMORY_ADAPTER : DMA_MEMORY_SYSTEM;
    const u8 destination_memory = (flags & DMA_DESTINATION_IN_ADAPTER) ? DMA_MEMORY_ADAPTER : DMA_MEMORY_SYSTEM;
    if (flags & DMA_DESTINATION_IS_HOST) {
        put(ends.destination, destination, true, DMA_MEMORY_SYSTEM);
        put(ends.source, source, (flags & DMA_SOURCE_IN_ADAPTER) || both_bus, source_memory);
    } else if (flags & DMA_SOURCE_IS_HOST) {
        put(ends.source, source, true, DMA_MEMORY_SYSTEM);
        put(ends.destination, destination, (flags & DMA_DESTINATION_IN_ADAPTER) || both_bus, destination_memory);
    } else {
        put(ends.source, source, (flags & DMA_SOURCE_IN_ADAPTER) != 0, source_memory);
        put(ends.destination, destination, (flags & DMA_DESTINATION_IN_ADAPTER) != 0, destination_memory);
        ends.writes = static_cast<u32>(destination) != ~u32{0};
    }
    return ends;
}

void fill_lfsr_by_processor(u8* bytes, u32 length, lfsr_state state, bool inverted)
{
    for (u32 at = 0; at < length; at += sizeof(pattern_unit)) {
        const u64 words[2] = {inverted ? ~state.low : state.low, inverted ? ~state.high : state.high};
        vmk_Memcpy(bytes + at, words, min<u32>(sizeof(words), length - at));
        state = lfsr_step(state);
    }
}

u32 lfsr_operation(u8 opcode, bool inverted, u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    if (opcode == DMA_OP_LFSR_FILL && (flags & DMA_DESTINATION_IN_ADAPTER) == 0) {
        fill_lfsr_by_processor(dma_pointer(address), length, {low, high}, inverted);
        return finish(flags, record, 0);
    }
    if (!dma_engine_ready())
        return finish(flags, record, TRANSFER_FAILED);
    dma_pool_block& block = pattern_block(opcode, high, low, address, length);
    if (inverted)
        block.block.sources |= DMA_LFSR_INVERTED;
    send(block, record, flags);
    return 0;
}

u32 move_on_engine(u32 flags, u64 source, u64 destination, u32 length, hal_status& record)
{
    if (!dma_engine_ready())
        return finish(flags, record, TRANSFER_FAILED);
    const move_ends ends = ends_of_move(flags, source, destination, length);
    dma_pool_block& block = HAL_DMA_Get_Init_CDB();
    dma_command_block& command = block.block;
    command.count = length;
    if (flags & DMA_XOR) {
        command.opcode = DMA_OP_XOR;
        set_slot(command.source[0], source, length, DMA_MEMORY_ADAPTER);
        command.source[1] = ends.destination;
        command.destination[0] = ends.destination;
        command.multipliers[0] = command.multipliers[1] = 1;
        command.sources = 2;
        command.control |= DMA_MANY_SOURCES;
    } else {
        command.opcode = ends.writes ? DMA_OP_COPY : DMA_OP_NONE;
        command.source[0] = ends.source;
        command.destination[0] = ends.destination;
    }
    if (flags & DMA_NO_COMPLETION)
        command.control |= DMA_KEEP_RECORD;
    send(block, record, flags);
    return 0;
}

} // namespace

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
        return move_on_engine(flags, source, destination, length, record);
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
u32 HAL_API_DMA_MulticastMove(u32 flags, u64 source, u64 first, u64 second, u32 length, hal_status& record)
{
    if (flags & DMA_XOR) {
        UART_Print("HAL_API_DMA_MulticastMove: unsupported req\n");
        return 1;
    }
    if (!dma_engine_ready())
        return finish(flags, record, TRANSFER_FAILED);
    dma_pool_block& block = HAL_DMA_Get_Init_CDB();
    dma_command_block& command = block.block;
    command.count = length;
    set_slot(command.source[0], source, length, DMA_MEMORY_ADAPTER);
    set_slot(command.destination[0], bus_of(first), length, DMA_MEMORY_SYSTEM);
    set_slot(command.destination[1], bus_of(second), length, DMA_MEMORY_SYSTEM);
    if (flags & DMA_MULTICAST_XOR) {
        command.opcode = DMA_OP_COPY_AND_XOR;
        command.source[1] = command.destination[1];
        command.multipliers[0] = command.second_multipliers[0] = command.second_multipliers[1] = 1;
        command.sources = 2;
    } else {
        command.opcode = DMA_OP_COPY_TWICE;
    }
    command.control |= DMA_MANY_SOURCES;
    send(block, record, 0);
    return 0;
}

u32 HAL_API_DMA_PatternFill(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    if (flags & DMA_DESTINATION_IN_ADAPTER) {
        if (!dma_engine_ready())
            return finish(flags, record, TRANSFER_FAILED);
        send(pattern_block(DMA_OP_PATTERN_FILL, high, low, address, length), record, flags);
        return 0;
    }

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
    if (flags & DMA_SOURCE_IN_ADAPTER) {
        if (!dma_engine_ready())
            return finish(flags, record, TRANSFER_FAILED);
        send(pattern_block(DMA_OP_PATTERN_CHECK, high, low, address, length), record, flags);
        return 0;
    }
    complete_transfer(record, holds_pattern(dma_pointer(address), length, high, low) ? 0 : TRANSFER_MISCOMPARE);
    return 0;
}

u32 HAL_API_DMA_LFSRFill(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    return lfsr_operation(DMA_OP_LFSR_FILL, false, flags, high, low, address, length, record);
}

u32 HAL_API_DMA_LFSRFillInv(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    return lfsr_operation(DMA_OP_LFSR_FILL, true, flags, high, low, address, length, record);
}

u32 HAL_API_DMA_LFSRCheck(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    return lfsr_operation(DMA_OP_LFSR_CHECK, false, flags, high, low, address, length, record);
}

u32 HAL_API_DMA_LFSRCheckInv(u32 flags, u64 high, u64 low, u64 address, u32 length, hal_status& record)
{
    return lfsr_operation(DMA_OP_LFSR_CHECK, true, flags, high, low, address, length, record);
}
