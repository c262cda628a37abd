// The engine's chain and completion queue. The pass bit of an entry tells a new entry from one of the lap before: the
// queue starts zeroed and the first lap writes 1.
#include "hal_norvik/dma_engine.h"

#include "hal_norvik/dma.h"
#include "hal_norvik/tarrock.h"
#include "halapi/callouts.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/cpu.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "resource/memory_pools.h"

namespace {

// All guarded by the section.
dma_pool_block* CDBPool;
dma_pool_block* free_blocks[DMA_POOL_BLOCKS];
u32 CDBFreeCount;
dma_pool_block* last_cdb; // the end of the chain
u32 QDepth;               // blocks handed to the engine and not yet completed
u64* completion_q_virt_start_addr;
u32 last_completion_q_virt_ptr; // the next entry to read
bool curr_dma_pass;             // the pass bit of a new entry

u8* dma_register(u32 offset)
{
    return tarrock_reg[TARROCK_DMA] + offset;
}

void write_dma(u32 offset, u32 value)
{
    OS_WriteRegisterUlong(dma_register(offset), value);
}

// In the status a 1 clears a latched receiver overflow; in the mask it keeps further ones from being reported.
void set_receiver_overflow_bit(u32 offset)
{
    u8* where = tarrock_reg[TARROCK_TOP] + offset;
    OS_WriteRegisterUlong(where, OS_ReadRegisterUlong(where) | PCIE_RECEIVER_OVERFLOW);
}

void build_pool()
{
    constexpr u32 POOL_BYTES = DMA_POOL_BLOCKS * sizeof(dma_pool_block);
    auto* pool = static_cast<dma_pool_block*>(mem_alloc_aligned(MEM_SHRAM, MEM_WAIT, POOL_BYTES, DMA_BLOCK_ALIGNMENT));
    vmk_Memset(pool, 0, POOL_BYTES);
    CDBPool = pool;
    CDBFreeCount = DMA_POOL_BLOCKS;
    for (u32 i = 0; i < DMA_POOL_BLOCKS; i++) {
        pool[i].self = OS_virt_to_phys(&pool[i]);
        free_blocks[i] = &pool[i];
    }
}

void build_queue()
{
    completion_q_virt_start_addr =
        static_cast<u64*>(mem_alloc_aligned(MEM_SHRAM, MEM_WAIT, DMA_QUEUE_BYTES, sizeof(u64)));
    vmk_Memset(completion_q_virt_start_addr, 0, DMA_QUEUE_BYTES);
    curr_dma_pass = true;
    last_completion_q_virt_ptr = 0;
}

// Null for an address that is no block of the pool.
dma_pool_block* block_at(bus_address address)
{
    const uintptr_t place = reinterpret_cast<uintptr_t>(OS_phys_to_virt(address));
    const uintptr_t first = reinterpret_cast<uintptr_t>(CDBPool);
    if (place < first || place >= first + DMA_POOL_BLOCKS * sizeof(dma_pool_block) ||
        (place - first) % sizeof(dma_pool_block) != 0)
        return nullptr;
    return &CDBPool[(place - first) / sizeof(dma_pool_block)];
}

// The engine may be reading the block before while it runs that block: the link goes in as whole aligned words, each
// indivisibly, the address before the size that makes it a link, and the size released after it, so that an engine
// that sees the size also sees the address.
void link_after(dma_command_block& predecessor, bus_address next)
{
    static_assert(offsetof(dma_command_block, next_size) % 4 == 0 && offsetof(dma_command_block, next) % 4 == 0);
    dma_command_block linked = predecessor;
    linked.next = next;
    linked.next_size = DMA_BLOCK_LINK;
    const auto store_word = [&](size_t offset, int order) {
        u32 word = 0;
        vmk_Memcpy(&word, reinterpret_cast<const u8*>(&linked) + offset, sizeof(word));
        __atomic_store_n(reinterpret_cast<u32*>(reinterpret_cast<u8*>(&predecessor) + offset), word, order);
    };
    store_word(offsetof(dma_command_block, next), __ATOMIC_RELAXED);
    store_word(offsetof(dma_command_block, next) + 4, __ATOMIC_RELAXED);
    // The size's word holds the sources and the control too, which stay.
    store_word(offsetof(dma_command_block, next_size), __ATOMIC_RELEASE);
}

void give_back(dma_pool_block* block)
{
    if (block != nullptr)
        free_blocks[CDBFreeCount++] = block;
}

} // namespace

bool dma_engine_ready()
{
    return completion_q_virt_start_addr != nullptr && tarrock_reg[TARROCK_DMA] != nullptr;
}

u32 HAL_API_DMA_Init(u32& xor_address, u8& multiplier_shift)
{
    xor_address = 0;
    multiplier_shift = 0;
    if (tarrock_reg[TARROCK_DMA] == nullptr)
        return 1;
    if (CDBPool != nullptr)
        return 0; // the engine keeps its chain and queue for the life of the module

    last_cdb = nullptr;
    write_dma(DMA_BLOCK_SIZE, sizeof(dma_command_block));
    build_pool();
    build_queue();
    set_receiver_overflow_bit(PCIE_UNCORRECTABLE_STATUS);
    set_receiver_overflow_bit(PCIE_UNCORRECTABLE_MASK);

    const bus_address queue = OS_virt_to_phys(completion_q_virt_start_addr);
    write_dma(DMA_QUEUE_HIGH, static_cast<u32>(queue >> 32));
    write_dma(DMA_QUEUE_LOW, static_cast<u32>(queue));
    write_dma(DMA_QUEUE_SIZE, DMA_QUEUE_BYTES);
    return 0;
}

dma_pool_block& HAL_DMA_Get_Init_CDB()
{
    section_guard guard;
    while (CDBFreeCount == 0) {
        OS_int_global_enable();
        OS_sleep(1);
        OS_int_global_disable();
    }
    dma_pool_block& block = *free_blocks[--CDBFreeCount];
    vmk_Memset(&block.block, 0, sizeof(block.block));
    block.extension = nullptr;
    block.record = nullptr;
    return block;
}

void HAL_DMA_SendRequest(dma_pool_block& block)
{
    section_guard guard;
    dma_pool_block* predecessor = last_cdb;
    block.predecessor = predecessor;
    last_cdb = &block;
    if (predecessor != nullptr) {
        if (static_cast<u32>(block.self) == 0) {
            UART_Print("Err- low DDB addr is 0\n");
            if (block.self == 0)
                UART_Print("Err- high DDB addr is 0\n");
        }
        link_after(predecessor->block, block.self);
        write_dma(DMA_DOORBELL, DMA_DOORBELL_APPENDED);
    } else {
        write_dma(DMA_FIRST_BLOCK_HIGH, static_cast<u32>(block.self >> 32));
        write_dma(DMA_FIRST_BLOCK_LOW, static_cast<u32>(block.self));
    }
    QDepth++;
}

void HAL_DMA_HWInterrupt(u8 /*vector*/, u32 /*status*/)
{
    if (completion_q_virt_start_addr == nullptr)
        return;
    for (u32 drained = 0; drained < DMA_QUEUE_ENTRIES; drained++) {
        const u64 entry = atomic_read64(&completion_q_virt_start_addr[last_completion_q_virt_ptr]);
        if (((entry & DMA_ENTRY_PASS) != 0) != curr_dma_pass)
            return;
        HAL_DMA_ReturnCompletion(entry);
        if (++last_completion_q_virt_ptr == DMA_QUEUE_ENTRIES) {
            last_completion_q_virt_ptr = 0;
            curr_dma_pass = !curr_dma_pass;
        }
    }
}

void HAL_DMA_ReturnCompletion(u64 entry)
{
    if (QDepth == 0)
        LOCKUP(LU_REQ_EXCESS_COMPLETIONS);
    // An entry that names no block of the pool is not the engine's: it neither counts nor completes anything.
    dma_pool_block* block = block_at(entry & ~DMA_ENTRY_FLAGS);
    if (block == nullptr) {
        DEBUG_ASSERT_AS(false, "CDB");
        return;
    }
    QDepth--;
    if (block->record != nullptr) {
        hal_status& record = *block->record;
        if (entry & DMA_ENTRY_MISCOMPARE)
            record.status |= TRANSFER_MISCOMPARE;
        // A starter that waits for the count spins on it outside the section, and its record may be gone once the
        // count is 0: the count is lowered atomically, and the callback read before.
        void (*const callback)(hal_status&) = record.callback;
        if ((block->block.control & DMA_KEEP_RECORD) == 0 && record.sequence_count != 0 &&
            atomic_add_return(&record.sequence_count, -1) == 0 && callback != nullptr)
            callback(record);
    }
    if (block->extension != nullptr)
        HAL_CO_FreeMem(MEM_SHRAM, block->extension);
    block->extension = nullptr;
    give_back(block->predecessor);
    block->predecessor = nullptr;
}

u32 HAL_DMA_Test()
{
    UART_Print("HAL_DMA_Test: DMARegBase 0x%lx\n", reinterpret_cast<unsigned long>(tarrock_reg[TARROCK_DMA]));
    hal_status record = {.sequence_count = 1};
    dma_pool_block& block = HAL_DMA_Get_Init_CDB();
    block.record = &record;
    HAL_DMA_SendRequest(block);
    wait_for_record(record);
    return 0;
}

void set_slot(dma_slot& slot, bus_address address, u32 count, u8 memory)
{
    slot.address = address;
    slot.count = count;
    slot.memory = memory;
}

void wait_for_record(const hal_status& record)
{
    while (atomic_read(&record.sequence_count) != 0)
        cpu_relax();
}
