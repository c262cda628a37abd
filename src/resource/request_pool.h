// What the pools of logical and of physical requests have in common: a free list, and the tasks that wait for it.
//
// Each release wakes at most one task, the one that has waited longest. No task is woken, and the section is never
// entered, with the pool's lock held. Whether the free list is empty may be asked without the lock, as a hint.
#pragma once

#include "os/atomic.h"
#include "os/lock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "resource/memory_pools.h"

template <typename Request>
class request_pool {
public:
    constexpr request_pool(Request*& free_list, os_spinlock& lock, u32& stall_count)
        : free_list_(free_list), lock_(lock), stall_count_(stall_count)
    {
    }

    // The array of all requests, or null when there is no memory for it.
    Request* build(u32 count)
    {
        Request* all = mem_alloc_zeroed<Request>(MEM_LPRAM, MEM_NO_WAIT, count);
        if (all == nullptr)
            return nullptr;
        for (u32 i = 0; i + 1 < count; i++)
            all[i].next_free = &all[i + 1];
        free_list_ = all;
        OS_InitializeSpinLock(lock_);
        return all;
    }

    Request& take()
    {
        for (;;) {
            if (Request* request = take_or_stall())
                return *request;
            // The pool is empty: wait, outside the section, until a release wakes this task.
            const section_pause pause;
            suspend_until_complete();
        }
    }

    // Null when the pool is empty.
    Request* try_take()
    {
        const spinlock_guard guard(lock_);
        return pop();
    }

    void give_back(Request& request)
    {
        const task_id waiter = push(request);
        if (waiter != NO_TASK)
            wake_suspended_task(waiter);
    }

    u32 available()
    {
        const spinlock_guard guard(lock_);
        u32 count = 0;
        for (const Request* request = free_list_; request != nullptr; request = request->next_free)
            count++;
        return count;
    }

    // Counted from 1; 0 for a request that is not free.
    u32 position_of(const Request& wanted)
    {
        const spinlock_guard guard(lock_);
        u32 position = 1;
        for (const Request* request = free_list_; request != nullptr; request = request->next_free, position++) {
            if (request == &wanted)
                return position;
        }
        return 0;
    }

private:
    // One more than can wait, so that a full ring does not look empty.
    static constexpr u32 STALL_SLOTS = TASK_COUNT + 1;

    Request* pop()
    {
        Request* request = free_list_;
        if (request != nullptr)
            write_unlocked(free_list_, request->next_free);
        return request;
    }

    // Null means that the caller is now in line for a wake-up.
    Request* take_or_stall()
    {
        const spinlock_guard guard(lock_);
        Request* request = pop();
        if (request == nullptr) {
            stalled_[stall_tail_] = current_task_id();
            stall_tail_ = (stall_tail_ + 1) % STALL_SLOTS;
            stall_count_++;
        }
        return request;
    }

    // Answers the task to wake, if one waits.
    task_id push(Request& request)
    {
        const spinlock_guard guard(lock_);
        request.next_free = free_list_;
        write_unlocked(free_list_, &request);
        if (stall_head_ == stall_tail_)
            return NO_TASK;
        const task_id waiter = stalled_[stall_head_];
        stall_head_ = (stall_head_ + 1) % STALL_SLOTS;
        return waiter;
    }

    Request*& free_list_;
    os_spinlock& lock_;
    u32& stall_count_;
    task_id stalled_[STALL_SLOTS] = {};
    u32 stall_head_ = 0;
    u32 stall_tail_ = 0;
};
