// The PARSE task. It sleeps only after it has cleared `parse_awake` and then looked at its queues once more, so whoever
// finds that flag set need not signal it.
#include "parse/parse_task.h"

#include "bkgnd/background.h"
#include "cache/host_path.h"
#include "ciss/transport.h"
#include "cli/request_log.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/discovery.h"
#include "pal/manager.h"
#include "pal/root.h"
#include "parse/ciss_parser.h"
#include "parse/media_errors.h"
#include "project_norvik/discovery.h"
#include "project_norvik/start.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "ris/spares.h"

shared_flag parse_ready_to_accept_cmd;
bool FirstCmdFlag = true;
u32 alloc_logical_stall_count_2;

namespace {

constexpr u32 CACHE_START_TICKS = 40 * TICKS_PER_SECOND;

void start_controller()
{
    Init_Task();
    const bool phys_enabled = PALMGR.PALRootPtr[0]->phy_enable != 0;

    debug_trace_init_log();
    ris_restart();
    chkblk_restart();
    IoPathVars.artificial_failure_mode = 0;
    mp_save_needed_due_to_drive_errors = false;
    IoPathVars.hba_mode = nvram_dumb_hba_mode();

    if (!board_has_compatible_cache_module())
        PAL_API_DisableDiscovery(0);
    do_disk_discovery();
    resume_task(PAL_EVENT_TASK);
    if (phys_enabled)
        start_bkgnd_disk_task();

    parse_ready_to_accept_cmd = true;
    OS_int_global_enable();
}

bool cache_still_starting()
{
    return (cache_power_up_flush() || cache_erase_flash_memory() & FLASH_ERASE_UNFINISHED) &&
           !cache_wrong_configuration_signature() && global_ris != nullptr;
}

void prepare_for_first_command()
{
    UART_Print("Starting first command initialization...\n");
    const u32 start = OS_time_get();
    while (cache_still_starting()) {
        if (OS_time_get() - start >= CACHE_START_TICKS) {
            UART_Print("first_command_init: FBWC - Timeout. power_up_flush 0x%X, erase_flash_memory 0x%X\n",
                       cache_power_up_flush(), cache_erase_flash_memory());
            break;
        }
        OS_sleep(1);
    }
    FirstCmdFlag = false;
    MEM_Info();
}

// False when the list is empty. A command stays on it while there is no request for it: waiting for one inside the
// parser would hold up the retries that can free one. So the request is taken here, with the command, and never
// waited for: another task may take the last one at any moment.
bool take_command(listbuff*& envelope, logical_request*& request)
{
    const spinlock_guard guard(IoPathVars.list_lock);
    if (IoPathVars.cmd_request_q.empty()) {
        IoPathVars.parse_awake = false;
        return false;
    }
    request = try_alloc_logical_request();
    envelope = request == nullptr ? nullptr : IoPathVars.cmd_request_q.pop_front();
    return true;
}

void run_command(listbuff& envelope, logical_request& taken)
{
    logical_request* request = parse_ciss_request(envelope, taken);
    OS_AtomicDwordIncrement(&IoPathVars.logical_io_submitted);
    if (request != nullptr) {
        execute_logical_request(*request);
        return;
    }

    const section_guard guard;
    if (!PendingUAconditionProcessed)
        envelope.flags = REQUEST_REJECTED | REQUEST_NOTE;
    PendingUAconditionProcessed = false;
    notify_completion(envelope);
}

void serve_commands()
{
    listbuff* envelope = nullptr;
    for (logical_request* request = nullptr; take_command(envelope, request);) {
        // A write started now must not be answered while the drives still count a member that it misses as current.
        save_owed_ris();
        if (envelope != nullptr)
            run_command(*envelope, *request);
        dispatch_ready_logicals();
        service_activate_spare();
        if (logical_pool_empty()) {
            // The next command waits on the list for a logical request: a tick for one to be freed.
            alloc_logical_stall_count_2++;
            OS_sleep(1);
        }
        cache_let_flush_run();
    }
}

void prepare_to_sleep()
{
    dispatch_ready_logicals();
    if (cache_cease_requested()) {
        const section_guard guard;
        serve_cache_cease_request(true);
    }
    service_activate_spare();
}

} // namespace

void Parse_Task()
{
    start_controller();
    OS_event_flags_get(OS_EVENT_PARSE);
    prepare_for_first_command();

    for (;;) {
        dispatch_ready_logicals();
        if (thread_exit())
            return;
        serve_commands();
        prepare_to_sleep();
        OS_event_flags_get(OS_EVENT_PARSE);
    }
}

void wake_parse_task()
{
    const spinlock_guard guard(IoPathVars.list_lock);
    if (IoPathVars.parse_awake)
        return;
    IoPathVars.parse_awake = true;
    OS_event_flags_set(OS_EVENT_PARSE);
}
