// The completion of physical requests, in the caller's context or in the CMPLT task.
//
// The request that lowers `physical_count` to 0 completes the logical request. So a failure is merged into the status
// before its request is counted, and nobody touches the logical request after counting unless it was the last.
#include "core/completion.h"

#include "bkgnd/rpi.h"
#include "cli/request_log.h"
#include "core/elevator.h"
#include "core/sequence.h"
#include "monitor/monitor.h"
#include "os/atomic.h"
#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/recover.h"
#include "resource/deferred_free.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "wire/ris.h"

namespace {

// PAL_EVENT and ERROR deal with the failures of their own commands: they cannot wait for the ERROR task.
bool needs_recovery(const physical_request& request)
{
    if (!request_failed(request.driver_status) || request.operation_type != DISK_OPERATION)
        return false;
    const logical_request& logical = *request.logical;
    if (logical.request_type & REQ_PHYSICAL_DEVICE)
        return false;
    if (request.originator_code == ORIG_INTERNAL_COMMAND)
        return logical.wake_id > ERROR_TASK && !(logical.request_type & (REQ_RESET_RECOVERY | REQ_NO_RECOVERY));
    return request.originator_code == ORIG_HOST_IO || request.originator_code == ORIG_ICL_COMPLETION;
}

// While a member and its replacement are both in use, what was written to the replacement goes to the member too.
bool write_to_own_drive_too(physical_request& request)
{
    if (request.actual_drive == request.drive || request.originator_code != ORIG_HOST_IO ||
        request.operation_type != DISK_OPERATION || !request_succeeded(request.driver_status) ||
        !is_drive_write(request) || drive_state_unlocked(*request.logical->layout, request.drive) == DRIVE_FAILED)
        return false;

    request.actual_drive = request.drive;
    request.retry_count = DRIVE_RETRIES;
    queue_elevator_request(request);
    return true;
}

// False when the request is under way again, and will come back to to_completion_task or queue_completion.
bool finish_remaining_steps(physical_request& request)
{
    const section_guard guard;
    if (write_to_own_drive_too(request))
        return false;
    if (request.xor_multiply_count != 0 && send_dma_xor_sequence(request))
        return false;
    if (request.xor_read && send_dma_rxor_sequence(request))
        return false;
    if (request.transfer.buffer_index != nullptr) {
        XRRAM_Free(request.transfer.buffer_index);
        request.transfer.buffer_index = nullptr;
    }
    return request.sequence == nullptr || check_for_sequence(request);
}

// A request that succeeded can still carry news for the host: the back-end answered it itself, in less or more room
// than the host gave.
bool has_outcome_to_report(const physical_request& request)
{
    return request.driver_status != REQUEST_GOOD || request.iop_error != IOP_OK;
}

// Anything else may have to sleep, which an interrupt cannot. Rapid parity initialisation refills from its own
// completions, which only the completion task routes to it.
bool can_complete_inline(const physical_request& request)
{
    constexpr u32 needs_a_task = REQ_CACHE_FLUSH | REQ_CACHE_FILL | REQ_WAKES_TASK | REQ_OLD_LAYOUT;
    const logical_request* logical = request.logical;
    return !has_outcome_to_report(request) && request.originator_code != ORIG_INTERNAL_COMMAND &&
           request.originator_code != ORIG_RAPID_PARITY_INIT && request.transfer.sg_count <= INLINE_SG_ELEMENTS &&
           logical != nullptr && logical->sg_count <= INLINE_SG_ELEMENTS && !(logical->request_type & needs_a_task);
}

// True for the last of the logical request's.
bool count_completion(logical_request& logical)
{
    return OS_AtomicDwordDecrement(&logical.physical_count) == 0;
}

// The requests stay their issuer's, unless it has said that it will not wait.
void complete_internal_command(physical_request& request)
{
    logical_request& logical = *request.logical;
    const u32 kind = logical.request_type;
    const bool last = count_completion(logical);
    if (kind & REQ_RESET_RECOVERY) {
        reset_recovery_request_complete(request);
    } else if (last && kind & REQ_FIRE_AND_FORGET) {
        free_physical_request(request);
        free_logical_request(logical);
    } else if (last) {
        wake_suspended_task(logical.wake_id);
    }
}

// With the list empty, the next completion signals the task again.
physical_request* next_completion()
{
    const section_guard guard;
    physical_request* request = IoPathVars.Phys_CompleteQ.pop_front();
    if (request == nullptr)
        IoPathVars.completion_awake = false;
    else if (IoPathVars.artificial_failure_mode != 0)
        handle_artificial_failure(*request);
    return request;
}

} // namespace

void physical_request_complete(physical_request& request)
{
    if (request.originator_code == ORIG_INTERNAL_COMMAND)
        update_start_unit_time(request);
    if (needs_recovery(request)) {
        const section_guard guard;
        queue_recovery(request);
    } else {
        to_completion_task(request);
    }
}

void to_completion_task(physical_request& request)
{
    if (finish_remaining_steps(request))
        queue_completion(request);
}

void queue_completion(physical_request& request)
{
    if (can_complete_inline(request)) {
        Complete_Inline(request);
        return;
    }
    const section_guard guard;
    IoPathVars.Phys_CompleteQ.push_back(request);
    wake_completion_task();
}

void Complete_Inline(physical_request& request)
{
    if (count_completion(*request.logical))
        logical_request_complete(*request.logical);
    free_physical_request(request);
}

void Complete_Task()
{
    OS_int_global_enable();
    for (;;) {
        OS_event_flags_get(OS_EVENT_COMPLETION);
        if (thread_exit())
            return;
        process_completions();
    }
}

void process_completions()
{
    while (physical_request* request = next_completion()) {
        if (has_outcome_to_report(*request))
            complete_task_process_error(*request);

        if (request->originator_code == ORIG_INTERNAL_COMMAND) {
            complete_internal_command(*request);
        } else if (request->originator_code == ORIG_RAPID_PARITY_INIT) {
            count_completion(*request->logical);
            RPI_complete_request(*request);
        } else {
            Complete_Inline(*request);
        }
    }
    free_deferred_lpram();
}
