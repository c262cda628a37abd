// The end of a logical request: its counts, its retries, its callbacks, and the answer to the host.
#include "bkgnd/expansion.h"
#include "cache/host_path.h"
#include "ciss/transport.h"
#include "cli/request_log.h"
#include "core/completion.h"
#include "hal_norvik/timer.h"
#include "log/lockup.h"
#include "log/log.h"
#include "monitor/statistics.h"
#include "os/atomic.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/event.h"
#include "parse/parse_task.h"
#include "resource/io_path.h"

namespace {

constexpr u8 STATUS_FOR_THE_HOST = REQUEST_RECOVERED | REQUEST_FAILED | REQUEST_INVALID | REQUEST_REJECTED;
constexpr u32 EVENT_COMMAND_SHIFT = 24;

bool wants_reissue(const logical_request& request)
{
    return request.status & REQUEST_REISSUE && request.retry_count != 0;
}

void run_done_hook(logical_request& request)
{
    if (const auto hook = request.done_hook) {
        request.done_hook = nullptr;
        hook(request.done_argument);
    }
}

// The expansion retries its requests itself.
void complete_for_waiting_task(logical_request& request)
{
    if (!(request.request_type & REQ_EXPANSION_IO) && wants_reissue(request))
        Retry_SubmitRequest(request);
    else
        wake_suspended_task(request.wake_id);
}

void complete_flush(logical_request& request)
{
    if (request.status & REQUEST_FAILED && request.retry_count != 0) {
        Retry_SubmitRequest(request);
        return;
    }
    flush_request_complete(request);
    run_done_hook(request);
    free_logical_request(request);
}

// True for a read-ahead, for which no host waits.
bool complete_fill(logical_request& request)
{
    read_fill_complete(request);
    if (request.cache_linked_request != nullptr) {
        free_logical_request(request);
        return true;
    }
    request.request_type &= ~REQ_CACHE_FILL;
    if (request.status & REQUEST_FAILED)
        request.status |= REQUEST_REISSUE;
    return false;
}

// True when nothing is left to do.
bool complete_internal_kinds(logical_request& request)
{
    if (request.request_type & REQ_OLD_LAYOUT)
        expand_dequeue_req_for_old_cfg(request);

    const u32 kind = request.request_type;
    if (kind & REQ_WAKES_TASK && !(kind & REQ_NO_WAKE))
        complete_for_waiting_task(request);
    else if (kind & REQ_CACHE_FLUSH)
        complete_flush(request);
    else
        return kind & REQ_CACHE_FILL && complete_fill(request);
    return true;
}

void release_active_counts(logical_request& request)
{
    if (request.request_type & REQ_ACTIVE_WRITE) {
        request.request_type &= ~REQ_ACTIVE_WRITE;
        if (cache_has_read_lines())
            cache_write_through_complete(request);
        OS_AtomicDwordDecrement(&IoPathVars.active_write_thru_count);
        OS_AtomicDwordDecrement(&IoPathVars.ActHostReqs[request.unit]);
    } else if (request.request_type & REQ_ACTIVE_READ) {
        request.request_type &= ~REQ_ACTIVE_READ;
        if (OS_AtomicDwordDecrement(&IoPathVars.active_host_read_count) == 0)
            write_unlocked(IoPathVars.read_idle_stamp, HAL_API_Timer_ReadLPTimer());
        OS_AtomicDwordDecrement(&IoPathVars.ActHostReqs[request.unit]);
    }
}

void log_request(const logical_request& request)
{
    if (IoPathVars.lreq_logging)
        log_lreq(request);
}

void count_latency(const logical_request& request)
{
    if (IoPathVars.pms_running && request.parent != nullptr && request.parent->sampled)
        pms_calculate_logical_latency(request);
}

// A medium error earns one more attempt, however many retries are left.
bool reissue(logical_request& request)
{
    if (!wants_reissue(request))
        return false;
    if (request.status & REQUEST_MEDIUM_ERROR && request.medium_error_completions++ != 0)
        return false;
    Retry_SubmitRequest(request);
    return true;
}

// Whatever else the status says, a request that is given up must not look good to the host.
void report_failure(logical_request& request)
{
    request.status &= STATUS_FOR_THE_HOST;
    if (!request_failed(request.status))
        request.status = REQUEST_FAILED;
    if (request.parent != nullptr)
        request.parent->flags |= request.status;

    if (request.status & REQUEST_FAILED && request.request_type & REQ_HOST_COMMAND &&
        request.fatal_phys_drive != NO_FATAL_DRIVE) {
        log_event(EVENT_FATAL_DRIVE_ERROR, request.unit, event_address(&request), request.block >> 32,
                  static_cast<u32>(request.block), (u32{request.command} << EVENT_COMMAND_SHIFT) + request.block_count);
    }
}

// True when the completion goes on to the host.
bool run_callback(logical_request& request)
{
    const auto callback = request.callback;
    if (callback == nullptr)
        return true;

    const callback_result result = callback(request.callback_argument, request.status);
    if (result == CALLBACK_KEEPS_REQUEST)
        return false;
    if (result != CALLBACK_DONE && result != CALLBACK_CONTINUE) {
        sob_alert("Callback function %p returned invalid value 0x%X\n", reinterpret_cast<void*>(callback), result);
        LOCKUP(LU_ASSERTION_ERROR);
    }
    request.callback = nullptr;
    if (result == CALLBACK_DONE)
        free_logical_request(request);
    return result == CALLBACK_CONTINUE;
}

// Answers the request that is chained behind this one, if that is to be completed too.
logical_request* complete_one(logical_request& request)
{
    log_request(request);
    if (complete_internal_kinds(request))
        return nullptr;
    release_active_counts(request);
    count_latency(request);

    if (request_failed(request.status)) {
        if (reissue(request))
            return nullptr;
        report_failure(request);
    }
    run_done_hook(request);
    if (!run_callback(request))
        return nullptr;
    if (request.parent != nullptr)
        notify_completion(*request.parent);

    constexpr u32 chained = REQ_CHAINED | REQ_PHYSICAL_DEVICE;
    logical_request* next = (request.request_type & chained) == chained ? request.next_chained : nullptr;
    free_logical_request(request);
    return next;
}

} // namespace

void logical_request_complete(logical_request& request)
{
    for (logical_request* next = &request; next != nullptr;)
        next = complete_one(*next);
}

void cache_logical_complete_isr(logical_request& request, u32 dma_result)
{
    if (dma_result == 0)
        cache_dma_complete(request);
    log_request(request);
    count_latency(request);
    notify_completion(*request.parent);

    const section_guard guard;
    u16& flags = request.dma_status.flags;
    if (dma_result == 0 && flags & CACHE_DMA_NO_WAIT && !(flags & CACHE_DMA_FREE_AT_END))
        flags |= CACHE_DMA_HOST_DONE;
    else
        free_logical_request(request);
}

void cache_logical_complete(logical_request& request)
{
    const section_guard guard;
    if (cache_transfer_running(request))
        request.dma_status.flags |= CACHE_DMA_FREE_AT_END;
    else
        free_logical_request(request);
}
