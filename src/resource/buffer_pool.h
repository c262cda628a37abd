// What SHRAM and XRRAM have in common: a list of free buffers, spare descriptors, and the tasks that wait for memory.
//
// Allocation is first fit, and carves from the end of the buffer that it finds. Free buffers never touch. A descriptor
// is spare, or describes a free buffer, or one in use. No task is woken, and the section is never entered, with the
// pool's lock held.
#pragma once

#include "os/lock.h"
#include "os/task_id.h"
#include "resource/memory_pools.h"

#include <span>

struct pool_waiter {
    u32 bytes;
    task_id task;
};

// One more than can wait, so that a full ring does not look empty.
constexpr u32 POOL_STALL_SLOTS = TASK_COUNT + 1;

struct buffer_pool {
    std::span<buffer_desc> descriptors;

    os_spinlock lock; // guards what follows, and the owner counts
    buffer_desc* free_buffers;
    buffer_desc* spare_descriptors;
    pool_waiter stalled[POOL_STALL_SLOTS];
    u32 stall_in;
    u32 stall_out;
};

// Its free buffers are sorted by address.
extern buffer_pool xrram_pool;

// Makes the memory the one free buffer. False when LPRAM has no room for the descriptors.
bool buffer_pool_init(buffer_pool& pool, u32 descriptor_count, u8* start, u32 size);

// The rest are called with the pool's lock held.

// Null means that the calling task is now in line for a wake-up. Without a spare descriptor, a larger buffer goes
// whole.
buffer_desc* take_buffer_or_stall(buffer_pool& pool, u64 bytes);

// Adds a buffer that touches `kept` to it. The neighbour must be on no list; its descriptor becomes spare.
void absorb_buffer(buffer_pool& pool, buffer_desc& kept, buffer_desc& neighbour);

// The task that has waited longest, if a buffer of that size is enough for it; else NO_TASK.
task_id take_satisfied_waiter(buffer_pool& pool, u32 free_bytes);

u32 free_bytes(const buffer_pool& pool);
