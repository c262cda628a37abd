// The ways into the pools, their start-up and their summary.
#include "resource/memory_pools.h"

#include "ciss/transport.h"
#include "cli/malloc_log.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/memory.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "util/bits.h"

u32 alloc_mem_stall_count;

os_byte_pool System_Memory;
os_byte_pool Shared_Memory;

namespace {

constexpr u32 LPRAM_SIZE = 0x1FE8000;

// In front of an aligned block: the address of the block that holds it.
constexpr u32 LINK_SIZE = sizeof(void*);

void wait_before_retry()
{
    section_pause pause;
    if (startup_complete)
        OS_sleep(1);
    else
        cpu_relax();
}

void* allocate_bytes(os_byte_pool& pool, mem_wait wait, u32 size)
{
    void* block = nullptr;
    while (OS_byte_allocate(&pool, &block, size) != OS_SUCCESS) {
        OS_AtomicDwordIncrement(&alloc_mem_stall_count);
        if (wait == MEM_NO_WAIT)
            return nullptr;
        wait_before_retry(); // for memory: a tick, or a spin before start-up has ended
    }
    return block;
}

void print_request_pool(const char* name, u32 size, u32 available)
{
    u32 used = size - available;
    UART_Print("%s  %10u %10u %10u  %3u%%\n", name, size, used, available, percent_of(used, size));
}

bool is_adapter_pool(u8 type)
{
    return type == MEM_LPRAM || type == MEM_SHRAM;
}

} // namespace

u32 MEM_Init(const void* first_available)
{
    UART_Print(unchecked_format("\nInitializing memory (FirstAvailMem=0x%08p)...\n"), first_available);
    if (os_status status = OS_byte_pool_create(&System_Memory, LPRAM_POOL_NAME, nullptr, LPRAM_SIZE))
        return status;
    SHRAM_Init();

    UART_Print("Physical Requests supported  = %8u\n", PHYSICAL_REQUEST_COUNT);
    UART_Print("Logical Requests supported   = %8u\n", LOGICAL_REQUEST_COUNT);
    UART_Print("Command Lists supported      = %8u\n", LISTBUFF_COUNT);
    if (init_physical_request_pool() < 0)
        LOCKUP(LU_MEM_PHYSICAL_POOL_UNAVAILABLE);
    if (init_logical_request_pool() < 0)
        LOCKUP(LU_MEM_LOGICAL_POOL_UNAVAILABLE);
    MEM_Info();
    return 0;
}

void* __mem_alloc(mem_pool pool, mem_wait wait, u32 size)
{
    if (size == 0) {
        UART_Print("FAILED: malloc(0) from 0x%X\n", 0);
        LOCKUP(LU_MEM_BAD_ADDR);
    }
    void* block = pool == MEM_SHRAM ? SHRAM_Alloc(size)
                                    : allocate_bytes(pool == MEM_LPRAM ? System_Memory : Shared_Memory, wait, size);
    if (block != nullptr)
        note_allocation(pool, size, block);
    return block;
}

void __mem_free(mem_pool pool, void* block)
{
    note_free(pool, 0, block);
    if (pool == MEM_SHRAM)
        SHRAM_Free(block);
    else if (OS_byte_free(block) != OS_SUCCESS)
        LOCKUP(LU_MEM_BAD_ADDR);
}

void* mem_alloc_aligned(mem_pool pool, mem_wait wait, u32 size, u32 alignment)
{
    if (alignment < LINK_SIZE || !std::has_single_bit(alignment)) {
        sob_info("mem_alloc_aligned: Wrong alignment requested size=0x%x, align=0x%x, pool=%u\n", size, alignment,
                 pool);
        alignment = LINK_SIZE;
    }
    u64 whole = u64{size} + alignment + LINK_SIZE;
    auto* block = static_cast<u8*>(whole > UINT32_MAX ? nullptr : __mem_alloc(pool, wait, static_cast<u32>(whole)));
    if (block == nullptr)
        return nullptr;
    u8* after_link = block + LINK_SIZE;
    void* aligned = after_link + alignment - reinterpret_cast<uintptr_t>(after_link) % alignment;
    static_cast<void**>(aligned)[-1] = block;
    return aligned;
}

void mem_free_aligned(mem_pool pool, void* block)
{
    __mem_free(pool, static_cast<void**>(block)[-1]);
}

u32 MEM_Avail(mem_pool pool)
{
    if (pool == MEM_SHRAM)
        return SHRAM_Avail();
    return pool == MEM_XRRAM ? XRRAM_Avail() : 0;
}

u32 MEM_Largest(mem_pool pool)
{
    return pool == MEM_XRRAM ? XRRAM_Largest() : MEM_Avail(pool);
}

void MEM_Info()
{
    UART_Print("*** Memory info ***\n");
    UART_Print("Pool        Size       Used      Avail Used%%\n");
    UART_Print("----- ---------- ---------- ---------- -----\n");
    print_request_pool("LREQ", LOGICAL_REQUEST_COUNT, logical_requests_available());
    print_request_pool("PREQ", PHYSICAL_REQUEST_COUNT, physical_requests_available());
    SHRAM_Info();
    XRRAM_Info();
    section_guard guard;
    UART_Print("deferred_free_lpram_head = 0x%p\n", IoPathVars.deferred_free_lpram_head);
}

void MEM_Move(bool /*translate*/, void* destination, const void* source, u32 length)
{
    vmk_Memmove(destination, source, length);
}

void MEM_Defrag() {}

void mem_debug_init() {}

void* PAL_CO_AllocMemory(u8 type, u32 size)
{
    if (!is_adapter_pool(type))
        return nullptr;
    void* block = __mem_alloc(static_cast<mem_pool>(type), MEM_NO_WAIT, size);
    if (block == nullptr && type == MEM_SHRAM)
        LOCKUP(LU_MEM_BAD_ADDR);
    return block;
}

void PAL_CO_FreeMemory(u8 type, void* block)
{
    if (is_adapter_pool(type))
        __mem_free(static_cast<mem_pool>(type), block);
}

void* PAL_CO_MemConvert(void* pointer)
{
    return pointer;
}
