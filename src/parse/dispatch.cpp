// The execution of logical requests, and the queues on which they wait to be executed later or again.
#include "bmic/command_table.h"
#include "cache/host_path.h"
#include "core/completion.h"
#include "hal_norvik/timer.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "parse/forced_write.h"
#include "parse/parse_task.h"
#include "parse/read_write.h"
#include "resource/io_path.h"
#include "scsi/command_table.h"

logical_request* background_logical_queued_for_parse;
shared_flag background_waiting_for_cli_bmic;
logical_request* quiesce_waiting_logical;

u32 total_logical_retries;
u32 total_flush_logical_retries;

namespace {

command_result run_handler(logical_request& request)
{
    if (!(request.request_type & (REQ_CONTROLLER_SCSI | REQ_UNIT_COMMAND)))
        return execute_non_scsi_request(request);
    if (request.command == BMIC_READ || request.command == BMIC_WRITE || request.command == BMIC_WRITE_TO_MEDIA)
        return logical_read_write(request);
    return execute_scsi_request(request);
}

logical_request* next_retry()
{
    const section_guard guard;
    return IoPathVars.Retry_Q.pop_front();
}

void wait_for_cache_transfer(const logical_request& request)
{
    while (cache_transfer_running(request)) {
        UART_Print("WARNING: RT: NO_WAIT DMA xfer still pending can't retry yet! cmd=0x%X lba=0x%llX\n",
                   request.command, request.block);
        cpu_relax();
    }
}

} // namespace

void stamp_for_request_log(logical_request& request)
{
    request.lreq_log_enabled = IoPathVars.lreq_logging;
    if (request.lreq_log_enabled)
        request.start_time = HAL_API_Timer_ReadLPTimer();
}

void execute_logical_request(logical_request& request)
{
    stamp_for_request_log(request);
    if (run_handler(request) == COMMAND_COMPLETE)
        logical_request_complete(request);
}

void serve_cache_cease_request(bool send_retries)
{
    if (cache_cease_requested() && cease_cache_activity(send_retries)) {
        invalidate_cache();
        cache_clear_cease_request();
    }
}

// The retry queue, the ready queue and the console's slot change only inside the section, and PARSE looks at them on
// every pass, mostly to find them empty; a look without the section spares it the entry then. A request queued a
// moment before the look may be missed; it is run on the next pass, as it would have been had it come a moment later.
// Whoever queues a retry signals PARSE unless its wake flag is set, and PARSE looks again after clearing that flag.
void dispatch_ready_logicals()
{
    dispatch_retries();
    if (cache_flush_retries_waiting())
        dispatch_flush_retries();
    if (cache_retries_ready())
        dispatch_cache_retries();
    if (IoPathVars.queued_for_dispatch.empty_unlocked() &&
        read_unlocked(background_logical_queued_for_parse) == nullptr)
        return;

    const section_guard guard;
    ready_queue flushing{};
    while (logical_request* request = IoPathVars.queued_for_dispatch.pop_front()) {
        if (request->cache_retry_reasons & MARK_FLUSH_BEFORE_ANSWER)
            flushing.push_back(*request);
        else
            execute_logical_request(*request);
    }
    if (!flushing.empty())
        answer_flushed_writes(flushing);
    if (logical_request* request = background_logical_queued_for_parse) {
        write_unlocked(background_logical_queued_for_parse, nullptr);
        const section_pause pause;
        execute_logical_request(*request);
    }
}

void dispatch_retries()
{
    while (!IoPathVars.Retry_Q.empty_unlocked()) {
        logical_request* request = next_retry();
        if (request == nullptr)
            return;
        const section_pause pause;
        wait_for_cache_transfer(*request);
        request->request_type &= ~(REQ_CACHE_RETRY | REQ_OLD_LAYOUT);
        request->request_type |= REQ_RETRIED;
        execute_logical_request(*request);
    }
}

void queue_logical_for_dispatch(logical_request& request)
{
    const section_guard guard;
    IoPathVars.queued_for_dispatch.push_back(request);
}

void Retry_SubmitRequest(logical_request& request)
{
    request.retry_count--;

    const section_guard guard;
    request.status = REQUEST_RECOVERED;
    bool was_empty = IoPathVars.Retry_Q.empty();
    if (request.request_type & REQ_CACHE_FLUSH) {
        total_flush_logical_retries++;
        was_empty = cache_queue_flush_retry(request);
    } else {
        total_logical_retries++;
        IoPathVars.Retry_Q.push_back(request);
    }
    if (was_empty)
        wake_parse_task();
}

bool quiesce_other_host_requests(logical_request* waiting, bool cease_cache)
{
    const u32 allowance = waiting != nullptr ? 1 : 0;
    bool cache_at_rest = true;
    bool waited = false;

    quiesce_waiting_logical = waiting;
    for (; logical_io_count() > allowance; waited = true) {
        dispatch_ready_logicals();
        if (cease_cache)
            cache_at_rest = cease_cache_activity(true);
        OS_sleep(1);
    }
    if (cease_cache && !waited)
        cache_at_rest = cease_cache_activity(true);
    turn_batteries_off_if_cache_empty();
    quiesce_waiting_logical = nullptr;
    return cache_at_rest;
}

// Read in this order, the difference can be too high for a moment, but never below zero.
u32 logical_io_count()
{
    const u32 completed = atomic_read(&IoPathVars.logical_io_completed);
    return atomic_read(&IoPathVars.logical_io_submitted) - completed;
}
