// The services by which the tasks know themselves and wait for each other.
#include "os/task_id.h"

#include "log/lockup.h"
#include "log/log.h"
#include "os/section.h"
#include "os/task.h"

os_thread* current_thread()
{
    return OS_thread_identify();
}

task_id current_task_id()
{
    const os_thread* thread = current_thread();
    return thread == nullptr ? NO_TASK : static_cast<task_id>(thread - task);
}

void suspend_until_complete()
{
    task_id id = current_task_id();
    if (id == NO_TASK)
        LOCKUP(LU_NU_INVALID_TASK_ID);
    section_pause pause;
    if (OS_queue_receive(mailbox[id]) != OS_SUCCESS)
        LOCKUP(LU_NU_RECV_MAILBOX);
}

void wake_suspended_task(task_id id)
{
    if (id < 0 || id >= num_tasks)
        return;
    if (OS_queue_send(mailbox[id]) != OS_SUCCESS)
        LOCKUP(LU_NU_SEND_MAILBOX);
}

void resume_task(task_id id)
{
    OS_thread_resume(&task[id]);
}

bool thread_exit()
{
    if (!threads_should_stop)
        return false;
    UART_Print("Exiting thread... thread ID = 0x%x\n", current_task_id());
    return true;
}
