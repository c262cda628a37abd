// The byte pools: a reserve of fixed blocks, and the host's virtual memory for what does not fit one.
#include "os/memory.h"

#include "log/log.h"
#include "os/section.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "platform/string.h"
#include "util/bits.h"

u32 dmo_count;

namespace {

constexpr u32 RESERVE_BLOCKS = 1200;
constexpr size_t RESERVE_BLOCK_SIZE = size_t{32} * KIB;
constexpr u32 BITS_PER_WORD = 64;
constexpr u32 BITMAP_WORDS = divide_up(RESERVE_BLOCKS, BITS_PER_WORD);

constexpr s32 FROM_HOST = -1;

// Stands in front of every block.
struct alignas(OS_BLOCK_ALIGNMENT) block_header {
    s32 index; // in the reserve, or FROM_HOST
    u32 size;
    block_header* next;
    block_header* previous;
};

// The first allocation, at start-up, creates the reserve. Null for good if the host had no room then.
bool reserve_tried;
u8* reserve;
u64 reserve_in_use[BITMAP_WORDS]; // atomic

// The live blocks, oldest first. Guarded by the section.
block_header* dmo_head;
block_header* dmo_tail;

void create_reserve()
{
    reserve_tried = true;
    section_pause pause;
    reserve = static_cast<u8*>(vzalloc(RESERVE_BLOCKS * RESERVE_BLOCK_SIZE));
    if (reserve == nullptr)
        printk("qxtav: OS_byte_alloc: Could not allocate static pool for OOM conditions\n");
}

// RESERVE_BLOCKS or more when all are in use.
u32 lowest_free_index()
{
    for (u32 word = 0; word < BITMAP_WORDS; word++) {
        u32 used = std::countr_one(atomic_read64(&reserve_in_use[word]));
        if (used < BITS_PER_WORD)
            return word * BITS_PER_WORD + used;
    }
    return RESERVE_BLOCKS;
}

block_header* take_from_reserve()
{
    // Another CPU may take the same block first.
    for (u32 index = lowest_free_index(); index < RESERVE_BLOCKS; index = lowest_free_index()) {
        if (!test_and_set_bit(index, reserve_in_use)) {
            auto* header = reinterpret_cast<block_header*>(reserve + index * RESERVE_BLOCK_SIZE);
            header->index = static_cast<s32>(index);
            return header;
        }
    }
    return nullptr;
}

block_header* take_from_host(size_t size)
{
    section_pause pause;
    auto* header = static_cast<block_header*>(vmalloc(size));
    if (header != nullptr)
        header->index = FROM_HOST;
    return header;
}

block_header* take_block(u32 size)
{
    size_t whole = sizeof(block_header) + size;
    return reserve != nullptr && whole <= RESERVE_BLOCK_SIZE ? take_from_reserve() : take_from_host(whole);
}

void give_back(block_header& header)
{
    if (header.index != FROM_HOST)
        return clear_bit(header.index, reserve_in_use);
    section_pause pause;
    vfree(&header);
}

void add_to_dmo_q(block_header& header, u32 size)
{
    section_guard guard;
    header.size = size;
    header.next = nullptr;
    header.previous = dmo_tail;
    (dmo_tail != nullptr ? dmo_tail->next : dmo_head) = &header;
    dmo_tail = &header;
    dmo_count++;
}

void remove_from_dmo_q(block_header& header)
{
    {
        section_guard guard;
        (header.previous != nullptr ? header.previous->next : dmo_head) = header.next;
        (header.next != nullptr ? header.next->previous : dmo_tail) = header.previous;
        dmo_count--;
    }
    give_back(header);
}

} // namespace

os_status OS_byte_pool_create(os_byte_pool* pool, const char* name, void* start, u32 size)
{
    if (vmk_Strncmp(name, LPRAM_POOL_NAME, sizeof(LPRAM_POOL_NAME) - 1) != 0) {
        UART_Print("tav: OS_byte_pool_create: invalid pool name %s\n", name);
        return OS_SUCCESS;
    }
    UART_Print("tav: OS_byte_pool_create for %s\n", name);
    *pool = {.type = 0, .name = {}, .start = start, .size = size};
    vmk_Memcpy(pool->name, LPRAM_POOL_NAME, sizeof(LPRAM_POOL_NAME));
    return OS_SUCCESS;
}

os_status OS_byte_allocate(os_byte_pool* pool, void** result, u32 size)
{
    if (!reserve_tried)
        create_reserve();
    block_header* header = pool->type == 0 ? take_block(size) : nullptr;
    if (header == nullptr) {
        UART_Print("tav: OS_byte_alloc: %d alloc failed for memory type 0x%hhx\n", size, pool->type);
        printk("qxtav: OS_byte_alloc: %d alloc failed for memory type 0x%hhx\n", size, pool->type);
        return OS_NO_MEMORY;
    }
    add_to_dmo_q(*header, size);
    *result = header + 1;
    return OS_SUCCESS;
}

os_status OS_byte_free(void* block)
{
    if (block == nullptr)
        return OS_FAILURE;
    remove_from_dmo_q(static_cast<block_header*>(block)[-1]);
    return OS_SUCCESS;
}

os_status OS_byte_pool_info_get()
{
    UART_Print("In OS_byte_pool_info_get stub\n");
    return OS_SUCCESS;
}

void free_dm()
{
    UART_Print("tav: free_dm: outstanding DM count=%d\n", dmo_count);
    while (dmo_tail != nullptr)
        remove_from_dmo_q(*dmo_tail);
}

void OS_byte_reserve_free()
{
    if (reserve != nullptr)
        vfree(reserve);
    reserve = nullptr;
}
