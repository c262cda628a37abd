// The time-out list, the escalation of a request that outlives its time-out, and the aborts and device resets that the
// escalation asks for.
//
// The list holds every request that is outstanding at an adapter, also those without a time-out, so that an adapter
// reset finds them all. Each request keeps its time-out's length (`timeout_value`) apart from the second at which it
// expires (`timeout_expiry`); a request expires in the first heartbeat that reaches or passes that second, so a late
// heartbeat loses no time-out.
#include "core/timeout.h"

#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "log/lockup.h"
#include "log/log.h"
#include "pal/queries.h"
#include "pal/root.h"
#include "pal/task_management.h"
#include "parse/recover.h"
#include "resource/io_path.h"
#include "wire/endian.h"
#include "wire/scsi.h"

u32 one_sec_tick;
bool reset_drive;
bool abort_needed;

namespace {

// Seconds from one stage to the next.
constexpr u32 ABORT_TO_RESET = 3;
constexpr u32 RESET_TO_RESET = 7;
constexpr u32 RESET_TO_LOCKUP = 18;
constexpr u32 POSTPONEMENT = 1;

// A device reset that has not ended after this many seconds is sent again, twice at most.
constexpr u32 RESET_PATIENCE = 8;
constexpr u8 RESET_RETRIES = 2;

// What handle_link_fault is told.
constexpr u8 LINK_FAULT_ON_ABORT = 2;
constexpr u8 LINK_FAULT_ON_RESET = 11;

// Each request is expired at most once a heartbeat, since every handler re-arms it at least a second ahead.
constexpr u32 MOST_EXPIRIES_PER_TICK = PHYSICAL_REQUEST_COUNT;

// ---- The list ----

physical_request*& head()
{
    return IoPathVars.outstanding_physicals;
}

physical_request*& tail()
{
    return IoPathVars.outstanding_physicals_tail;
}

bool is_listed(const physical_request& request)
{
    return request.prev_outst != nullptr || request.next_outst != nullptr || head() == &request;
}

u32 expiry_after(u32 seconds)
{
    if (seconds >= TIMEOUT_NEVER)
        return EXPIRES_NEVER;
    const u64 expiry = u64{one_sec_tick} + seconds;
    return expiry < EXPIRES_NEVER ? static_cast<u32>(expiry) : EXPIRES_NEVER - 1;
}

void link_after(physical_request& request, physical_request* before)
{
    physical_request* after = before != nullptr ? before->next_outst : head();
    request.prev_outst = before;
    request.next_outst = after;
    (before != nullptr ? before->next_outst : head()) = &request;
    (after != nullptr ? after->prev_outst : tail()) = &request;
}

// From the tail, since a new request usually expires last; behind those that expire in the same second.
void insert(physical_request& request)
{
    const u32 expiry = request.timeout_expiry;
    physical_request* before = tail();
    while (before != nullptr && before->timeout_expiry > expiry)
        before = before->prev_outst;
    link_after(request, before);
}

void unlink(physical_request& request)
{
    if (!is_listed(request))
        return;
    (request.prev_outst != nullptr ? request.prev_outst->next_outst : head()) = request.next_outst;
    (request.next_outst != nullptr ? request.next_outst->prev_outst : tail()) = request.prev_outst;
    request.prev_outst = nullptr;
    request.next_outst = nullptr;
}

bool is_due(const physical_request& request)
{
    return request.timeout_expiry != EXPIRES_NEVER && request.timeout_expiry <= one_sec_tick;
}

// ---- What the log says of a request ----

// Taken before anything that may complete the request.
struct timeout_report {
    const physical_request* request;
    u32 device;
    u8 type;
    u8 state;
    u8 opcode;
    u64 block;
    u32 outstanding;
    u8 retries;
    u8 resets;
};

u64 block_in_cdb(const physical_request& request)
{
    if (request.cdb_length == sizeof(rw16_cdb))
        return view_as<rw16_cdb>(request.cdb).block;
    return view_as<rw10_cdb>(request.cdb).block;
}

timeout_report report_of(const physical_request& request)
{
    const u32 device = request.actual_drive;
    const PALDeviceInfo& info = pal_device(device);
    return {&request,
            device,
            info.DevType,
            info.DevState,
            request.cdb[0],
            block_in_cdb(request),
            pdd[device].outstanding,
            request.retry_count,
            request.reset_count};
}

void log_timeout(const timeout_report& report, const char* word)
{
    sob_alert(unchecked_format("Timeout PR=0x%08p D%03u DevType=%u DevState=0x%X Op=0x%02X LBA=0x%llX cmds=%u "
                               "retry=%u reset=%u: %s\n"),
              report.request, report.device, report.type, report.state, report.opcode,
              static_cast<unsigned long long>(report.block), report.outstanding, report.retries, report.resets, word);
}

// ---- The stages ----

bool is_disk(u32 device)
{
    return !drive_params[device].non_disk_device_present;
}

// A message to the adapter itself, such as a tool's: no device reset can end it, only the adapter's back-end.
bool is_adapter_request(const physical_request& request)
{
    return request.request_type == PHYSICAL_ADAPTER;
}

bool abort_allowed(const physical_request& request)
{
    if (is_adapter_request(request))
        return request.reset_count == 0;
    const u32 device = request.actual_drive;
    const PALDeviceInfo& info = pal_device(device);
    const u32 outstanding = pdd[device].outstanding;

    if (info.DevState != 0)
        return false; // a recovery, a reset or task management is under way
    switch (info.DevType) {
    case DEV_SAS:
    case DEV_CONTROLLER:
        if (is_disk(device) && outstanding > 1)
            return false;
        if (request.originator_code != ORIG_PASS_THROUGH && request.retry_count != DRIVE_RETRIES)
            return false;
        break;
    case DEV_SES:
        if (outstanding > 1 || request.retry_count == 0)
            return false;
        break;
    default:
        return false;
    }
    return request.reset_count == 0;
}

bool reset_allowed(const physical_request& request)
{
    const PALDeviceInfo& info = pal_device(request.actual_drive);
    return info.DevType != DEV_SES && info.DevType != DEV_CONTROLLER && (info.DevFlags & DEV_FLAG_TARGET) != 0 &&
           info.DevState == 0;
}

void escalate_to_reset(physical_request& request, const char* word)
{
    if (!reset_allowed(request))
        return;
    log_timeout(report_of(request), word);
    handle_link_fault(request, LINK_FAULT_ON_RESET);
    request_device_reset(request.actual_drive, request.path);
}

// ---- The heartbeat's part ----

bool reset_pending_at_controller(const physical_request& request)
{
    const PALDeviceInfo& info = pal_device(request.actual_drive);
    return info.DevType == DEV_CONTROLLER && (info.DevState & DEV_STATE_RESET_PENDING) != 0;
}

void expire_due_requests()
{
    for (u32 expired = 0; expired < MOST_EXPIRIES_PER_TICK; expired++) {
        physical_request* request = head();
        if (request == nullptr || !is_due(*request))
            return;
        if (reset_pending_at_controller(*request)) {
            reschedule_timeout_callback(*request, POSTPONEMENT, request->timeout_handler);
        } else if (request->timeout_handler != nullptr) {
            request->timeout_handler(*request);
        } else {
            unlink(*request);
        }
    }
}

physical_request* first_wanting_abort()
{
    for (physical_request* request = head(); request != nullptr; request = request->next_outst)
        if (request->abort_on_timeout & TIMEOUT_WANTS_ABORT)
            return request;
    return nullptr;
}

// The adapter's own device has no path of its own to aim at: the request names its adapter.
u32 abort_at_adapter(physical_request& request)
{
    PALRoot* root = request.pal.PALRootPtr;
    if (root == nullptr || root->ops.AbortTask == nullptr)
        return PAL_UNSUPPORTED;
    return root->ops.AbortTask(request.bus_id, request.pal.Handle, 0, &request.pal);
}

// An abort may complete the request inside the call, so it is not looked at afterwards.
void send_abort(physical_request& request)
{
    request.abort_on_timeout &= ~TIMEOUT_WANTS_ABORT;
    if (pal_device(request.actual_drive).DevState & DEV_STATE_TIMEOUT_RECOVERY)
        return; // its device is reset instead

    const timeout_report report = report_of(request);
    const u32 device = PAL_API_DevHandleToIndex(request.pal.Handle, request.bus_id);
    // The back-ends know the command by its adapter part; the tag is not theirs to read.
    const u32 result = is_adapter_request(request) ? abort_at_adapter(request)
                                                   : PAL_API_AbortTask(device, ACTIVE_PATH, 0, &request.pal);
    log_timeout(report, result == PAL_OK ? "ABORT SUCCEEDED" : "ABORT FAILED");
}

void send_pending_aborts()
{
    if (!abort_needed)
        return;
    abort_needed = false;
    for (u32 sent = 0; sent < PHYSICAL_REQUEST_COUNT; sent++) {
        physical_request* request = first_wanting_abort();
        if (request == nullptr)
            return;
        send_abort(*request);
    }
}

u8 adapter_of_path(const PALDeviceInfo& info, u32 path)
{
    return info.Path[info.path_or_active(path)].adapter;
}

// Answers false when the reset failed.
bool reset_on_timeout(u32 device)
{
    PALDeviceInfo& info = pal_device(device);
    const u32 path = info.reset_path;
    if (adapter_settling(adapter_of_path(info, path))) {
        info.DevState = 0; // the adapter's reset takes care of it
        return true;
    }

    sob_alert("D%03u p%u: reset on timeout or link fault...\n", device, path);
    if (PAL_API_ResetDevice(device, path) != PAL_OK) {
        UART_Print("D%03u p%u cmds=%u: reset failed, locking up\n", device, path, pdd[device].outstanding);
        return false;
    }
    UART_Print("D%03u p%u: reset succeeded\n", device, path);
    return true;
}

// The resets that the time-outs of this heartbeat asked for.
void reset_drive_tick()
{
    if (!reset_drive)
        return;
    reset_drive = false;
    for (u32 device = 0; device < MAX_DRIVES; device++)
        if ((pal_device(device).DevState & DEV_STATE_TIMEOUT_RECOVERY) && !reset_on_timeout(device))
            LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
}

bool reset_overdue(const PALDeviceInfo& info)
{
    return info.reset_start != 0 && one_sec_tick - info.reset_start > RESET_PATIENCE;
}

// Retries a reset that has not ended in time. Answers whether the device still waits for its reset.
bool device_reset_timeout(u32 device)
{
    PALDeviceInfo& info = pal_device(device);
    if (!reset_overdue(info))
        return true;

    info.DevState &= ~DEV_STATE_RESET_PENDING;
    info.reset_start = 0;
    if (info.reset_retries >= RESET_RETRIES) {
        PAL_API_DeviceResetFailed(device);
        return false;
    }
    info.reset_retries++;
    const u32 path = info.has_path(info.reset_path) ? info.reset_path : PAL_API_GetDevicePath(device);
    if (PAL_API_ResetDevice(device, path) != PAL_OK) {
        UART_Print("D%03u p%u reset-retry failed, cmds=%u\n", device, path, pdd[device].outstanding);
        LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
    }
    return true;
}

void watch_device_resets()
{
    if ((PALMGR.addFlags & MGR_RESET_TIMER_RUNNING) == 0)
        return;
    bool still_pending = false;
    for (u32 device = 0; device < MAX_DRIVES; device++)
        if (pal_device(device).DevState & DEV_STATE_RESET_PENDING)
            still_pending |= device_reset_timeout(device);
    if (!still_pending)
        PALMGR.addFlags &= ~MGR_RESET_TIMER_RUNNING;
}

} // namespace

void set_timeout_callback(physical_request& request, u32 seconds, timeout_function handler)
{
    unlink(request); // a request is on the list once
    request.timeout_handler = handler;
    request.timeout_expiry = expiry_after(seconds);
    insert(request);
}

void cancel_timeout_callback(physical_request& request)
{
    unlink(request);
}

void reschedule_timeout_callback(physical_request& request, u32 seconds, timeout_function handler)
{
    unlink(request);
    set_timeout_callback(request, seconds, handler);
}

void timeout_handler_stage1_abort(physical_request& request)
{
    reschedule_timeout_callback(request, ABORT_TO_RESET, timeout_handler_stage2_reset);
    request.abort_on_timeout = TIMEOUT_EXPIRED;

    if (!abort_allowed(request))
        return;
    if (!is_adapter_request(request) && handle_link_fault(request, LINK_FAULT_ON_ABORT))
        return;
    if (adapter_settling(request.bus_id))
        return;
    log_timeout(report_of(request), "ABORT COMMAND");
    request.abort_on_timeout |= TIMEOUT_WANTS_ABORT;
    abort_needed = true;
}

void timeout_handler_stage2_reset(physical_request& request)
{
    reschedule_timeout_callback(request, RESET_TO_RESET, timeout_handler_stage3_reset);
    escalate_to_reset(request, "RESET DEVICE");
}

void timeout_handler_stage3_reset(physical_request& request)
{
    reschedule_timeout_callback(request, RESET_TO_LOCKUP, timeout_handler_stage5_lockup);
    escalate_to_reset(request, "RE-RESET DEVICE");
}

void timeout_handler_stage5_lockup(physical_request& request)
{
    unlink(request);
    log_timeout(report_of(request), "LOCKUP");
    LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
}

void request_device_reset(u32 device, u32 path)
{
    PALDeviceInfo& info = pal_device(device);
    info.DevState |= DEV_STATE_TIMEOUT_RECOVERY;
    info.reset_path = info.path_or_active(path);
    reset_drive = true;
}

void timeout_tick()
{
    expire_due_requests();
    send_pending_aborts();
    reset_drive_tick();
    watch_device_resets();
}
