// XRRAM: transfer and XOR buffers that the adapters can reach, by the sector. A buffer can have several owners.
#include "cli/malloc_log.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/atomic.h"
#include "resource/buffer_pool.h"
#include "util/bits.h"

u8* XRRAM_start;
u32 XRRAM_SZ;
u32 alloc_xrram_stall_count;
buffer_pool xrram_pool;

namespace {

constexpr u32 BYTES_PER_DESCRIPTOR = 4 * KIB;

xrram_desc* take_or_stall(u64 bytes, u32 owners)
{
    spinlock_guard guard(xrram_pool.lock);
    xrram_desc* desc = take_buffer_or_stall(xrram_pool, bytes);
    if (desc != nullptr)
        desc->owner_count = owners;
    return desc;
}

// Answers the free buffer that now holds the freed one.
xrram_desc& insert_by_address(xrram_desc& freed)
{
    xrram_desc* below = nullptr;
    xrram_desc* above = xrram_pool.free_buffers;
    for (; above != nullptr && above->end <= freed.start; above = above->next)
        below = above;

    freed.next = above;
    if (above != nullptr && above->start == freed.end) {
        freed.next = above->next;
        absorb_buffer(xrram_pool, freed, *above);
    }
    if (below != nullptr && below->end == freed.start) {
        below->next = freed.next;
        absorb_buffer(xrram_pool, *below, freed);
        return *below;
    }
    (below != nullptr ? below->next : xrram_pool.free_buffers) = &freed;
    return freed;
}

struct release_result {
    xrram_desc before; // the descriptor itself may be somebody else's once the lock is released
    task_id waiter;
};

release_result drop_owner(xrram_desc& desc)
{
    spinlock_guard guard(xrram_pool.lock);
    release_result result = {desc, NO_TASK};
    if (desc.owner_count != 0 && --desc.owner_count == 0)
        result.waiter = take_satisfied_waiter(xrram_pool, insert_by_address(desc).size);
    return result;
}

} // namespace

u32 XRRAM_Init()
{
    if (!buffer_pool_init(xrram_pool, XRRAM_SZ / BYTES_PER_DESCRIPTOR, XRRAM_start, XRRAM_SZ))
        LOCKUP(LU_REQ_EXCESS_COMPLETIONS); // the code that the host's tools know for this
    return 0;
}

u8* XRRAM_Alloc(u32 sectors, xrram_desc** desc, u32 owners)
{
    if (sectors == 0)
        LOCKUP(LU_XRRAM_INVALID_XFER_SIZE);
    for (;;) {
        if (xrram_desc* taken = take_or_stall(u64{sectors} * SECTOR_SIZE, owners)) {
            *desc = taken;
            note_allocation(MEM_XRRAM, taken->size, taken->start);
            return taken->start;
        }
        // No free buffer is large enough: wait until a free wakes this task, the oldest waiter, and try again.
        OS_AtomicDwordIncrement(&alloc_xrram_stall_count);
        suspend_until_complete();
    }
}

void XRRAM_Free(xrram_desc* desc)
{
    auto [before, waiter] = drop_owner(*desc);
    if (before.owner_count == 0)
        LOCKUP(LU_XRRAM_ZERO_FREE_COUNT);
    if (before.owner_count == 1)
        note_free(MEM_XRRAM, before.size, before.start);
    wake_suspended_task(waiter);
}

u32 XRRAM_Avail()
{
    spinlock_guard guard(xrram_pool.lock);
    return free_bytes(xrram_pool) / SECTOR_SIZE;
}

u32 XRRAM_Largest()
{
    spinlock_guard guard(xrram_pool.lock);
    u32 largest = 0;
    for (const xrram_desc* buffer = xrram_pool.free_buffers; buffer != nullptr; buffer = buffer->next)
        largest = max(largest, buffer->size);
    return largest / SECTOR_SIZE;
}

void XRRAM_Info()
{
    u32 available = XRRAM_Avail() * SECTOR_SIZE;
    u32 used = XRRAM_SZ - available;
    UART_Print("XRRAM %10u %10u %10u  %3u%% largest=%10u (bytes)\n", XRRAM_SZ, used, available,
               percent_of(used, XRRAM_SZ), XRRAM_Largest() * SECTOR_SIZE);
}

bool overlapping_xfer_buffer(const xrram_desc& first, const xrram_desc& second)
{
    return &first == &second || (first.start < second.end && second.start < first.end);
}
