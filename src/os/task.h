// The threads that run the firmware's tasks. All run at the host's default priority.
#pragma once

#include "os/atomic.h"
#include "os/mailbox.h"
#include "os/status.h"
#include "os/task_id.h"
#include "platform/thread.h"

struct firmware_entry;

struct os_thread {
    char name[32];
    task_struct* kernel_thread;
    void (*entry)();
    shared_flag started;
    shared_flag ended;      // its entry function has returned
    firmware_entry* way_in; // where it came into the firmware, to go back to after a lockup; only the task uses it
};

// By task id; the first `num_tasks` are in use.
extern os_thread task[TASK_COUNT];
extern u8 num_tasks;

// Each task's own, for suspend_until_complete.
extern os_queue mailbox[TASK_COUNT];

// Set for good by OS_thread_stop.
extern shared_flag threads_should_stop;

// Only a record of `task` is ever started.
os_status OS_thread_create(os_thread* thread, const char* name, void (*entry)(), bool auto_start);
os_status OS_thread_resume(os_thread* thread);
// Null for a caller that is no task.
os_thread* OS_thread_identify();
os_thread* current_thread();

// Tells the tasks to end, and wakes them wherever they wait.
void OS_thread_stop();
// Sleeps until they have.
void OS_thread_join_all();

// These only print. A task suspends itself, on its mailbox.
os_status OS_thread_suspend(os_thread* thread);
os_status OS_thread_info_get();
void rtos_info();
