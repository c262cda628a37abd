// The list of background processes, and the console command that shows it.
#include "bkgnd/process_list.h"

#include "cli/console.h"
#include "cli/groups.h"
#include "hal_norvik/timer.h"
#include "log/log.h"
#include "os/section.h"
#include "resource/memory_pools.h"

namespace {

bkgnd_process* process_list; // under the section

bkgnd_process* take_head()
{
    const section_guard guard;
    bkgnd_process* head = process_list;
    if (head != nullptr)
        process_list = head->next;
    return head;
}

void push_head(bkgnd_process& process)
{
    const section_guard guard;
    process.next = process_list;
    process_list = &process;
}

void cli_bkgnd_process(const char* const* /*arguments*/)
{
    const section_guard guard;
    for (const bkgnd_process* process = process_list; process != nullptr; process = process->next) {
        UART_Print("Fn: %p Private: %p Start: %u Run Count: %u Remaining: %d%%\n",
                   reinterpret_cast<void*>(process->callback), process->priv, process->start_time, process->run_count,
                   process->remaining);
        if (cli_check_break_requested())
            break;
    }
}

} // namespace

int bkgnd_process_schedule(bkgnd_process_callback callback, void* priv)
{
    auto* process = static_cast<bkgnd_process*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, sizeof(bkgnd_process)));
    if (process == nullptr) {
        sob_error("Unable to create background process\n");
        return -1;
    }
    *process = {
        .callback = callback,
        .priv = priv,
        .start_time = HAL_API_Timer_ReadLPTimer(),
        .run_count = 0,
        .remaining = 0,
        .next = nullptr,
    };
    push_head(*process);
    return 0;
}

void bknd_process_run()
{
    while (bkgnd_process* process = take_head()) {
        const s32 remaining = process->callback(process->priv);
        if (remaining > 0) {
            process->remaining = remaining;
            push_head(*process);
            return;
        }
        __mem_free(MEM_LPRAM, process);
    }
}

int bknd_process_cancel(bkgnd_process_callback callback, void* priv)
{
    bkgnd_process* found = nullptr;
    {
        const section_guard guard;
        for (bkgnd_process** link = &process_list; *link != nullptr; link = &(*link)->next) {
            if ((*link)->callback == callback && (*link)->priv == priv) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (found == nullptr)
        return -1;
    __mem_free(MEM_LPRAM, found);
    return 0;
}

void bkgnd_process_init()
{
    cli_register("bkgnd", nullptr, "process", cli_bkgnd_process, "Show all active background processes", 0);
}
