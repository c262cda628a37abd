// Mailboxes. They carry no messages, only wake-ups, and count them.
#pragma once

#include "os/status.h"

using os_queue = u32;

// At start-up only. The memory is kept with the mailbox and not used.
os_status OS_queue_create(os_queue* queue, const char* name, void* memory);
// From any context.
os_status OS_queue_send(os_queue queue);
// Sleeps until there is a wake-up, and takes it.
os_status OS_queue_receive(os_queue queue);

void OS_queue_send_to_all();
