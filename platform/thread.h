// Kernel threads.
#pragma once

#include "platform/types.h"

// The handle of a thread, or of whatever else runs on a CPU. It stays valid until the module is unloaded.
struct task_struct;

extern "C" {
// The thread is created stopped, and ends when `entry` returns. Null when the host has no room for it.
task_struct* kthread_create(void (*entry)(void*), void* argument, const char* name);
void kthread_bind(task_struct* thread, u32 cpu);
// Starts a stopped thread; does nothing to one that has been started.
void wake_up_process(task_struct* thread);
// Sleeps until the thread has ended. A thread that was never started ends here, without running.
void kthread_join(task_struct* thread);

task_struct* current_task();
}
