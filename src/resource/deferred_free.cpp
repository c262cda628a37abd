// The list of LPRAM blocks that wait for the CMPLT task to free them. Each block holds the link to the next.
#include "resource/deferred_free.h"

#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"

namespace {

void* take_deferred_block()
{
    const section_guard guard;
    void* block = IoPathVars.deferred_free_lpram_head;
    if (block != nullptr)
        vmk_Memcpy(&IoPathVars.deferred_free_lpram_head, block, sizeof(void*));
    return block;
}

} // namespace

void queue_free_lpram(void* block)
{
    const section_guard guard;
    vmk_Memcpy(block, &IoPathVars.deferred_free_lpram_head, sizeof(void*));
    IoPathVars.deferred_free_lpram_head = block;
    wake_completion_task();
}

void free_lpram_anywhere(void* block)
{
    if (current_task_id() == NO_TASK)
        queue_free_lpram(block);
    else
        __mem_free(MEM_LPRAM, block);
}

void free_deferred_lpram()
{
    while (void* block = take_deferred_block())
        __mem_free(MEM_LPRAM, block);
}

void wake_completion_task()
{
    if (IoPathVars.completion_awake)
        return;
    IoPathVars.completion_awake = true;
    OS_event_flags_set(OS_EVENT_COMPLETION);
}
