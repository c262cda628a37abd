// The allocator that SHRAM and XRRAM share.
#include "resource/buffer_pool.h"

#include "util/bits.h"

namespace {

void make_spare(buffer_pool& pool, buffer_desc& desc)
{
    desc = {};
    desc.next = pool.spare_descriptors;
    pool.spare_descriptors = &desc;
}

buffer_desc& describe(buffer_pool& pool, u8* start, u32 size)
{
    buffer_desc& desc = *pool.spare_descriptors;
    pool.spare_descriptors = desc.next;
    desc = {.next = nullptr, .start = start, .size = size, .end = start + size, .owner_count = 0};
    return desc;
}

buffer_desc& carve_from_end(buffer_pool& pool, buffer_desc& buffer, u32 bytes)
{
    buffer.size -= bytes;
    buffer.end -= bytes;
    return describe(pool, buffer.end, bytes);
}

void join_the_line(buffer_pool& pool, u64 bytes)
{
    pool.stalled[pool.stall_in] = {static_cast<u32>(min<u64>(bytes, UINT32_MAX)), current_task_id()};
    pool.stall_in = (pool.stall_in + 1) % POOL_STALL_SLOTS;
}

} // namespace

bool buffer_pool_init(buffer_pool& pool, u32 descriptor_count, u8* start, u32 size)
{
    auto* descriptors = mem_alloc_zeroed<buffer_desc>(MEM_LPRAM, MEM_NO_WAIT, descriptor_count);
    if (descriptors == nullptr)
        return false;
    pool = {};
    pool.descriptors = {descriptors, descriptor_count};
    for (u32 i = descriptor_count; i > 0; i--)
        make_spare(pool, descriptors[i - 1]);
    pool.free_buffers = &describe(pool, start, size);
    OS_InitializeSpinLock(pool.lock);
    return true;
}

buffer_desc* take_buffer_or_stall(buffer_pool& pool, u64 bytes)
{
    for (buffer_desc** link = &pool.free_buffers; *link != nullptr; link = &(*link)->next) {
        buffer_desc& buffer = **link;
        if (buffer.size < bytes)
            continue;
        if (buffer.size > bytes && pool.spare_descriptors != nullptr)
            return &carve_from_end(pool, buffer, static_cast<u32>(bytes));
        *link = buffer.next;
        buffer.next = nullptr;
        return &buffer;
    }
    join_the_line(pool, bytes);
    return nullptr;
}

void absorb_buffer(buffer_pool& pool, buffer_desc& kept, buffer_desc& neighbour)
{
    kept.start = min(kept.start, neighbour.start);
    kept.end = max(kept.end, neighbour.end);
    kept.size += neighbour.size;
    make_spare(pool, neighbour);
}

task_id take_satisfied_waiter(buffer_pool& pool, u32 free_bytes)
{
    const pool_waiter& oldest = pool.stalled[pool.stall_out];
    if (pool.stall_out == pool.stall_in || free_bytes < oldest.bytes)
        return NO_TASK;
    pool.stall_out = (pool.stall_out + 1) % POOL_STALL_SLOTS;
    return oldest.task;
}

u32 free_bytes(const buffer_pool& pool)
{
    u32 total = 0;
    for (const buffer_desc* buffer = pool.free_buffers; buffer != nullptr; buffer = buffer->next)
        total += buffer->size;
    return total;
}
