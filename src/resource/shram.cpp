// SHRAM: memory that the adapters can reach, by the byte. A block is preceded by the address of its descriptor.
#include "log/lockup.h"
#include "log/log.h"
#include "resource/buffer_pool.h"
#include "util/bits.h"

u8* SHRAM_START;

namespace {

constexpr u32 SHRAM_DESCRIPTORS = 4096;
constexpr u32 OPTION_ROM_AREA = 4 * KIB; // at the start of the region; not pooled
constexpr u32 HEADER_SIZE = sizeof(shram_desc*);

// The buffer freed last comes first.
buffer_pool shram_pool;

shram_desc* take_or_stall(u64 bytes)
{
    spinlock_guard guard(shram_pool.lock);
    return take_buffer_or_stall(shram_pool, bytes);
}

void absorb_free_neighbours(shram_desc& freed)
{
    constexpr u32 SIDES = 2;
    u32 found = 0;
    for (shram_desc** link = &shram_pool.free_buffers; *link != nullptr && found < SIDES;) {
        shram_desc& other = **link;
        if (other.start == freed.end || other.end == freed.start) {
            *link = other.next;
            absorb_buffer(shram_pool, freed, other);
            found++;
        } else {
            link = &other.next;
        }
    }
}

// Answers the task to wake, if there is one.
task_id release(shram_desc& freed)
{
    spinlock_guard guard(shram_pool.lock);
    absorb_free_neighbours(freed);
    freed.next = shram_pool.free_buffers;
    shram_pool.free_buffers = &freed;
    return take_satisfied_waiter(shram_pool, freed.size);
}

} // namespace

u32 SHRAM_Init()
{
    if (!buffer_pool_init(shram_pool, SHRAM_DESCRIPTORS, SHRAM_START + OPTION_ROM_AREA, SHRAM_SIZE - OPTION_ROM_AREA))
        LOCKUP(LU_MEM_ZLPALLOC_FAILED);
    return 0;
}

void* SHRAM_Alloc(u32 size)
{
    u64 bytes = round_up<u64>(size, HEADER_SIZE) + HEADER_SIZE;
    for (;;) {
        if (shram_desc* desc = take_or_stall(bytes)) {
            auto** header = reinterpret_cast<shram_desc**>(desc->start);
            *header = desc;
            return header + 1;
        }
        // No free buffer is large enough: wait until a free wakes this task, the oldest waiter, and try again.
        suspend_until_complete();
    }
}

void SHRAM_Free(void* block)
{
    wake_suspended_task(release(*static_cast<shram_desc**>(block)[-1]));
}

u32 SHRAM_Avail()
{
    spinlock_guard guard(shram_pool.lock);
    return free_bytes(shram_pool);
}

void SHRAM_Info()
{
    UART_Print("Shared Memory Avail %u bytes\n", SHRAM_Avail());
}
