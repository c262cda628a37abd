/*
 * Takes a finished request from the back-end through accounting, error logging, retry and
 * completion. PAL_HISR does the counts, the logs and the choice of the next request inside the
 * section, then leaves it to complete the request. A retried request goes no further than the
 * retry. Fault injection overwrites the result of a good request before the later steps read it.
 */
#include "pal/completion.h"

#include "cli/request_log.h"
#include "core/completion.h"
#include "core/dispatch.h"
#include "core/elevator.h"
#include "core/reset_recovery.h"
#include "core/send.h"
#include "core/timeout.h"
#include "monitor/statistics.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/error_print.h"
#include "pal/root.h"
#include "parse/drive_errors.h"
#include "parse/media_errors.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"

injected_error pal_injected_error;

namespace {

void uncount(physical_request& request)
{
    drive_dispatch& drive = pdd[request.actual_drive];
    IoPathVars.adapter_outstanding[request.bus_id]--;
    IoPathVars.physicals_outstanding = IoPathVars.physicals_outstanding - 1;
    OS_AtomicDwordDecrement(&drive.outstanding);
    if (request.queue_flags & QUEUE_FLAG_HUGE)
        drive.huge_outstanding--;
    request.outstanding--;
}

void note_latency(const physical_request& request)
{
    // A request without a start time can still be logged while the latency measurement runs.
    if (IoPathVars.pms_running && request.start_time != 0)
        pms_calculate_physical_latency(request);
    else if (IoPathVars.preq_logging)
        log_preq(request, OS_LP_Timer());
}

// A drive that has waited for a slot of the adapter goes before the one that has freed it.
void use_freed_slot(const physical_request& finished)
{
    u32 drive = finished.actual_drive;
    if (AQF_waiting(finished.bus_id)) {
        // The slot goes to a waiting drive first. Otherwise the same drive sends its next request,
        // unless it has just reported a full task set.
        dequeue_AQF_waiting_drive(finished.bus_id, drive);
    } else if (finished.iop_scsi_status != IOP_STATUS_TASK_SET_FULL && send_next_request(drive)) {
        if (pdd[drive].queued != 0 && pdd[drive].outstanding <= 1)
            restart_device(drive);
    }
}

} // namespace

u32 PAL_HISR(physical_request& request)
{
    section_guard guard;
    uncount(request);
    note_latency(request);
    if (request.driver_status != REQUEST_GOOD)
        PAL_API_LogErrors(request);
    else if (pal_injected_error.enabled)
        PAL_API_SetupInjectedError(request);

    // Cancelled before the retry or completion, so that the old timeout cannot fire on a request
    // that is in use again or already free.
    cancel_timeout_callback(request);
    if (request_failed(request.driver_status) && drive_request_retry(request))
        return PAL_OK;
    // Reads the request, so it has to come before the completion, which may free it.
    use_freed_slot(request);
    guard.leave();

    physical_request_complete(request);
    return PAL_OK;
}

void PAL_API_LogErrors(physical_request& request)
{
    if (request.logical->request_type != REQ_NO_RECOVERY)
        log_media_error(request);
    log_drive_error(request);
    monitor_stats(request);
    // A request can be other than good without having failed. It is then logged and counted but
    // not printed.
    if (request_failed(request.driver_status))
        print_drive_error(request);
}

void PAL_API_SetupInjectedError(physical_request& request)
{
    injected_error& error = pal_injected_error;
    if (!has_bit(error.drives, request.actual_drive))
        return;
    // One error for each chosen drive: with `drives` at 0x6, a completion on drive 1 leaves 0x4.
    // `driver_status` is not touched, so PAL_HISR does not see a failure to retry.
    error.drives &= ~bit(request.actual_drive);
    request.iop_error = error.iop_error;
    request.iop_scsi_status = error.iop_scsi_status;

    fixed_sense_data& sense = request.iop_sense.fixed;
    sense.response_code = error.sense_byte_0;
    sense.key = error.sense_key;
    sense.asc = error.sense_code;
    sense.ascq = error.sense_qualifier;
    sense.information = error.information;
}
