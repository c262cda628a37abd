// Spin locks, mutexes and semaphores, on those of the host.
#include "os/lock.h"

#include "log/log.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/firmware_entry.h"
#include "os/section.h"
#include "platform/memory.h"

namespace {

// Every mutex that exists, newest first. Guarded by the section.
os_mutex* mutex_active_head;

semaphore* new_host_semaphore(u32 count)
{
    auto* object = static_cast<semaphore*>(kmalloc(sizeof(semaphore), GFP_ATOMIC));
    if (object != nullptr)
        sema_init(object, count);
    return object;
}

bool exists(const os_mutex* mutex)
{
    return mutex != nullptr && mutex->object != nullptr;
}

bool try_to_take(os_mutex* mutex)
{
    if (down_trylock(mutex->object) != 0)
        return false;
    write_unlocked(mutex->taken_in, current_way_in());
    return true;
}

} // namespace

u32 OS_InitializeSpinLock(os_spinlock& lock)
{
    spin_lock_init(&lock.lock);
    lock.saved_flags = 0;
    return 1;
}

os_status OS_mutex_create(os_mutex* mutex, const char* /*name*/)
{
    // A record that is created again must not be on the list twice.
    OS_mutex_delete(mutex);
    mutex->object = new_host_semaphore(1);
    if (mutex->object == nullptr) {
        printk("Error, unable to create mutex.\n");
        return OS_FAILURE;
    }

    section_guard guard;
    mutex->previous = nullptr;
    mutex->next = mutex_active_head;
    if (mutex_active_head != nullptr)
        mutex_active_head->previous = mutex;
    mutex_active_head = mutex;
    return OS_SUCCESS;
}

os_status OS_mutex_get(os_mutex* mutex, u32 wait)
{
    if (!exists(mutex)) {
        printk("<4>qxcv: Cannot get mutex\n");
        return OS_FAILURE;
    }
    if (wait == OS_NO_WAIT)
        return try_to_take(mutex) ? OS_SUCCESS : OS_FAILURE;
    if (wait == OS_WAIT_FOREVER) {
        section_pause pause;
        down(mutex->object);
        write_unlocked(mutex->taken_in, current_way_in());
        leave_if_stopped_for_good(); // it was given back by a holder that went out
        return OS_SUCCESS;
    }
    for (u32 attempt = 0; attempt < wait; attempt++) {
        if (try_to_take(mutex))
            return OS_SUCCESS;
        OS_sleep(1);
    }
    return OS_TIMED_OUT;
}

os_status OS_mutex_put(os_mutex* mutex)
{
    if (exists(mutex)) {
        write_unlocked(mutex->taken_in, nullptr);
        up(mutex->object);
    } else
        printk("<4>qxcv: Cannot put mutex\n");
    return OS_SUCCESS;
}

os_status OS_mutex_delete(os_mutex* mutex)
{
    if (!exists(mutex))
        return OS_FAILURE;

    section_guard guard;
    (mutex->previous != nullptr ? mutex->previous->next : mutex_active_head) = mutex->next;
    if (mutex->next != nullptr)
        mutex->next->previous = mutex->previous;
    kfree(mutex->object);
    *mutex = {};
    return OS_SUCCESS;
}

os_status OS_mutex_info_get()
{
    return OS_SUCCESS;
}

os_status OS_mutex_prioritize()
{
    return OS_SUCCESS;
}

void rm_mutex()
{
    section_guard guard;
    while (OS_mutex_delete(mutex_active_head) == OS_SUCCESS) {
    }
}

void give_back_mutexes_taken_in(const firmware_entry* entry)
{
    for (os_mutex* mutex = mutex_active_head; mutex != nullptr; mutex = mutex->next) {
        if (read_unlocked(mutex->taken_in) == entry)
            OS_mutex_put(mutex);
    }
}

os_status OS_semaphore_create(os_semaphore* sem, const char* /*name*/, u32 initial)
{
    *sem = new_host_semaphore(initial);
    if (*sem != nullptr)
        return OS_SUCCESS;
    printk("qxcv: Error, unable to create semaphore.\n");
    return OS_FAILURE;
}

os_status OS_semaphore_get(os_semaphore* sem, u32 wait)
{
    if (sem == nullptr || *sem == nullptr)
        return OS_FAILURE;
    if (wait == OS_NO_WAIT)
        return down_trylock(*sem);
    if (wait == OS_SEMAPHORE_WAIT) {
        section_pause pause;
        return down_interruptible(*sem);
    }
    printk("qxcv: Error unrecognized semaphore wait option.\n");
    return OS_FAILURE;
}

os_status OS_semaphore_put(os_semaphore* sem)
{
    up(*sem);
    return OS_SUCCESS;
}

os_status OS_semaphore_delete(os_semaphore* sem)
{
    kfree(*sem);
    *sem = nullptr;
    return OS_SUCCESS;
}

void OS_semaphore_info_get()
{
    UART_Print("%s: needs defined\n", __func__);
}

void OS_semaphore_prioritize() {}
