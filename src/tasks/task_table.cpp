// The table of the firmware's seven tasks, and their creation at the end of start-up.
//
// Every task gets its mailbox and thread here, in task-id order; the event groups come first, since a task may wait on
// its group as soon as it runs. A failure here leaves a controller that cannot work, so it is a lockup.
#include "tasks/task_table.h"

#include "bkgnd/background.h"
#include "cache/host_path.h"
#include "core/completion.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/event_group.h"
#include "os/task.h"
#include "pal/event.h"
#include "parse/parse_task.h"
#include "parse/recover.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"

namespace {

constexpr u32 TASK_STACK_SIZE = 16384; // kernel threads bring their own stacks; kept for the console's listing
constexpr u32 MAILBOX_BYTES = 24;      // six four-byte messages

struct task_row {
    const char* name;
    void (*entry)();
    u32 stack_size;
    u32 priority;
    u32 unread[3];
    bool auto_start; // else created stopped, until somebody resumes it
    task_id id;
    os_event_group* events;
};

// All groups share the same numbered events, so a handle only marks that the task has a group.
os_event_group PALMgr_Events;
os_event_group Recover_Events;
os_event_group Flush_Events;
os_event_group Bkgnd_Events;

// Priorities are handed on, but every task runs at the host's default priority.
const task_row Table[TASK_COUNT] = {
    {"PAL_EVENT", PAL_Event_Task, TASK_STACK_SIZE, 2, {2, 0, 0}, false, PAL_EVENT_TASK, &PALMgr_Events},
    {"ERROR", Error_Task, TASK_STACK_SIZE, 3, {3, 0, 0}, true, ERROR_TASK, &Recover_Events},
    {"PARSE", Parse_Task, TASK_STACK_SIZE, 4, {4, 1, 1}, true, PARSE_TASK, &IoPathVars.parse_events},
    {"CMPLT", Complete_Task, TASK_STACK_SIZE, 4, {4, 1, 1}, true, CMPLT_TASK, &IoPathVars.completion_events},
    {"FLUSH", Flush_Task, TASK_STACK_SIZE, 6, {6, 0, 0}, true, FLUSH_TASK, &Flush_Events},
    {"BKGND", Bkgnd_Disk_Task, TASK_STACK_SIZE, 6, {4, 0, 1}, false, BKGND_TASK, nullptr},
    {"IDLE", Idle_Task, TASK_STACK_SIZE, 8, {8, 0, 0}, false, IDLE_TASK, &Bkgnd_Events},
};

void create_event_groups()
{
    for (const task_row& row : Table) {
        if (row.events != nullptr && OS_event_flags_create(row.events, row.name) != OS_SUCCESS) {
            UART_Print("OS_event_flags_create Failed \n");
            LOCKUP(LU_THREAD_UNAVAILABLE);
        }
    }
}

void create_task(u32 index, const task_row& row)
{
    if (row.id != static_cast<task_id>(index)) {
        UART_Print("Task Init Failed 1\n");
        LOCKUP(LU_THREAD_OUT_OF_ORDER);
    }
    void* mailbox_memory = __mem_alloc(MEM_LPRAM, MEM_NO_WAIT, MAILBOX_BYTES);
    if (mailbox_memory == nullptr) {
        UART_Print("Task Init Failed 4\n");
        LOCKUP(LU_THREAD_UNAVAILABLE);
    }
    if (OS_queue_create(&mailbox[index], row.name, mailbox_memory) != OS_SUCCESS) {
        UART_Print("Task Init Failed 5\n");
        LOCKUP(LU_THREAD_UNAVAILABLE);
    }
    if (const os_status status = OS_thread_create(&task[index], row.name, row.entry, row.auto_start);
        status != OS_SUCCESS) {
        UART_Print("Task 0x%x Init Failed 3 0x%x\n", index, status);
        LOCKUP(LU_THREAD_UNAVAILABLE);
    }
}

} // namespace

u32 Task_Init_Norvik()
{
    num_tasks = TASK_COUNT;
    create_event_groups();
    for (u32 index = 0; index < TASK_COUNT; index++)
        create_task(index, Table[index]);
    return 0;
}

void adjust_threads_priority() {}
