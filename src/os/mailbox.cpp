// Mailboxes, on the host's counted completions.
#include "os/mailbox.h"

#include "log/log.h"
#include "os/firmware_entry.h"
#include "platform/sync.h"

namespace {

constexpr u32 MAX_MAILBOXES = 16;

struct os_mailbox {
    completion wake_ups;
    void* memory;
};

os_mailbox mailboxes[MAX_MAILBOXES];
u32 OS_num_thread_mailboxes; // atomic: the first tasks run while the last mailboxes are created

bool exists(os_queue queue)
{
    return queue < atomic_read(&OS_num_thread_mailboxes);
}

} // namespace

os_status OS_queue_create(os_queue* queue, const char* name, void* memory)
{
    u32 number = atomic_read(&OS_num_thread_mailboxes);
    if (number == MAX_MAILBOXES)
        return OS_FAILURE;
    init_completion(&mailboxes[number].wake_ups);
    mailboxes[number].memory = memory;
    atomic_set(&OS_num_thread_mailboxes, number + 1);
    *queue = number;
    UART_Print("OS_queue_create for %s successful, mailbox_number is %d, msgid is %x\n", name, number, number);
    return OS_SUCCESS;
}

os_status OS_queue_send(os_queue queue)
{
    if (!exists(queue))
        return OS_FAILURE;
    complete(&mailboxes[queue].wake_ups);
    return OS_SUCCESS;
}

os_status OS_queue_receive(os_queue queue)
{
    if (!exists(queue))
        return OS_FAILURE;
    wait_for_completion(&mailboxes[queue].wake_ups);
    leave_if_stopped_for_good();
    return OS_SUCCESS;
}

void OS_queue_send_to_all()
{
    for (os_queue queue = 0; exists(queue); queue++)
        OS_queue_send(queue);
}
