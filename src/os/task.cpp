// The tasks' threads, on kernel threads of the host.
#include "os/task.h"

#include "log/log.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/firmware_entry.h"
#include "platform/string.h"

os_thread task[TASK_COUNT];
u8 num_tasks;
os_queue mailbox[TASK_COUNT];
shared_flag threads_should_stop;

namespace {

void run_thread(void* argument)
{
    auto* thread = static_cast<os_thread*>(argument);
    run_in_firmware(thread->entry);
    thread->ended = true;
}

bool is_pinned(const char* name)
{
    return vmk_Strcmp(name, "FLUSH") == 0 || vmk_Strcmp(name, "PARSE") == 0;
}

bool is_task(const os_thread* thread)
{
    for (u32 id = 0; id < num_tasks; id++) {
        if (thread == &task[id])
            return read_unlocked(thread->kernel_thread) != nullptr; // tasks are still being made
    }
    return false;
}

void wake_all_sleepers()
{
    OS_event_flags_set_all();
    OS_queue_send_to_all();
}

} // namespace

os_status OS_thread_create(os_thread* thread, const char* name, void (*entry)(), bool auto_start)
{
    thread->entry = entry;
    write_unlocked(thread->kernel_thread, kthread_create(run_thread, thread, "(void *)entry_function"));
    UART_Print("In OS_thread_create, thread %s created\n", name);
    if (thread->kernel_thread == nullptr) {
        UART_Print("kthread_create failed\n");
        return OS_FAILURE;
    }
    if (is_pinned(name)) {
        printk("%s: Pinning [%s] task to CPU 0\n", __func__, name);
        kthread_bind(thread->kernel_thread, 0);
    }
    vmk_Snprintf(thread->name, sizeof(thread->name), "%s", name);
    return auto_start ? OS_thread_resume(thread) : OS_SUCCESS;
}

os_status OS_thread_resume(os_thread* thread)
{
    if (is_task(thread) && !threads_should_stop) {
        thread->started = true;
        wake_up_process(read_unlocked(thread->kernel_thread));
    }
    return OS_SUCCESS;
}

os_thread* OS_thread_identify()
{
    if (in_interrupt())
        return nullptr;
    const task_struct* caller = current_task();
    for (u32 id = 0; id < num_tasks; id++) {
        if (read_unlocked(task[id].kernel_thread) == caller)
            return &task[id];
    }
    return nullptr;
}

void OS_thread_stop()
{
    UART_Print("tav: OS_thread_stop: Setting threads_should_stop flag\n");
    threads_should_stop = true;
    wake_all_sleepers();
}

void OS_thread_join_all()
{
    for (os_thread& thread : task) {
        if (thread.kernel_thread == nullptr)
            continue;
        // A task that was in the middle of its work may have gone to sleep again since it was told to stop.
        while (thread.started && !thread.ended) {
            wake_all_sleepers();
            OS_sleep(TICKS_PER_SECOND);
        }
        kthread_join(thread.kernel_thread);
    }
}

os_status OS_thread_suspend(os_thread* /*thread*/)
{
    UART_Print("In OS_thread_suspend\n");
    return OS_SUCCESS;
}

os_status OS_thread_info_get()
{
    UART_Print("In OS_thread_info_get\n");
    return OS_SUCCESS;
}

void rtos_info()
{
    UART_Print("\n");
}
