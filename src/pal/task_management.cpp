/*
 * Sends aborts, queries and resets to the back-end behind a device's path, and turns the
 * back-end's reports into device state. Most requests set a pending bit, leave their guard and
 * call the operation; the report comes in through PAL_API_CompleteDeviceTaskMgmt, which clears the
 * bit and then restarts, freezes or retries as the code demands. Frozen devices are also counted
 * in PALMGR.frozen_devices, so setting or clearing DEV_STATE_FROZEN goes with a change of that
 * count. The last functions handle a whole adapter: its reset, its return and its failure.
 */
#include "pal/task_management.h"

#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "core/timeout.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/event.h"
#include "pal/queries.h"
#include "resource/io_path.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "wire/ris.h"

namespace {

// Counted after the first attempt, so a device gets three resets before the failure is reported.
constexpr u8 RESET_RETRIES = 2;
constexpr u32 FREEZE_SECONDS = 10;
constexpr u32 FREEZE_SECONDS_AFTER_RESET = 3;
// While one of these reasons is set in extDevState, unfreeze leaves the device frozen.
constexpr u32 BINDING_FREEZE_REASONS = DEV_FROZEN_BY_LINK | DEV_FROZEN_BY_BACKEND | DEV_FROZEN_BY_RESET;

// One operation of the back-end, aimed at one path of a device.
template <typename Slot>
struct aimed_operation {
    Slot slot;
    u8 adapter;
    u64 handle;

    // Must be asked before the call: the slot is null when the path has no adapter object or the
    // back-end lacks the operation.
    bool exists() const { return slot != nullptr; }
    u32 operator()(auto&&... arguments) const { return slot(adapter, handle, arguments...); }
};

template <typename Slot>
aimed_operation<Slot> aim(Slot PALRootOps::*slot, u32 position, u32 path)
{
    const PALDeviceInfo& device = pal_device(position);
    const device_path& way = device.Path[device.path_or_active(path)];
    return {way.PALRootPtr != nullptr ? way.PALRootPtr->ops.*slot : nullptr, way.adapter, way.handle};
}

// The bit is set before the call, since the report that clears it may come inside the call.
template <typename Word>
u32 send_as_pending(Word& state, u32 pending, const auto& operation, auto&&... arguments)
{
    if (!operation.exists())
        return PAL_UNSUPPORTED;
    section_guard marking;
    // Remembers whether an earlier request had set the bit. If this one is then refused, the bit
    // stays for the earlier one, whose report is still to come.
    bool was_pending = state & pending;
    state |= pending;
    marking.leave();

    u32 result = operation(arguments...);
    if (result != PAL_OK && !was_pending) {
        section_guard guard;
        state &= ~pending;
    }
    return result;
}

bool in_service(const PALDeviceInfo& device)
{
    return !(device.DevState & DEV_STATE_OUT_OF_SERVICE);
}

// A device out of service does not count as pending, even with the bit set, so a new reset for it
// is sent and not merged.
bool reset_pending(const PALDeviceInfo& device)
{
    return in_service(device) && (device.DevState & DEV_STATE_RESET_PENDING);
}

// A reset takes the place of any abort.
void mark_reset_pending(PALDeviceInfo& device)
{
    device.DevState &= ~(DEV_STATE_ABORT_PENDING | DEV_STATE_ABORT_INCOMPLETE);
    device.DevState |= DEV_STATE_RESET_PENDING;
}

void start_reset_timer(PALDeviceInfo& device)
{
    device.reset_start = one_sec_tick;
    PALMGR.addFlags |= MGR_RESET_TIMER_RUNNING;
}

// Reconfiguration is requested only where drive_params records a drive.
void note_cache_settings_lost(u32 position)
{
    if (drive_params[position].drive_present)
        pdd[position].reconfigure_cache = true;
}

// Ends a refused reset, which gets no report from the back-end: the pending bit goes and the
// failure is raised as an event. The caller still gets PAL_OK if the device has no commands
// outstanding, because none are left for the reset to clear.
u32 settle_reset_request(u32 position, u32 result)
{
    if (result == PAL_OK)
        return PAL_OK;
    section_guard guard;
    if (in_service(pal_device(position))) {
        pal_device(position).DevState &= ~DEV_STATE_RESET_PENDING; // no report will come
        PAL_API_DeviceResetFailed(position);
    }
    return pdd[position].outstanding == 0 ? PAL_OK : result;
}

// A repeated freeze renews the time to 10 seconds without counting the device again. A first
// freeze keeps a timer that is already running. If the reset is the only binding reason, both
// cases end with 3 seconds.
void freeze(PALDeviceInfo& device)
{
    if (device.DevState & DEV_STATE_FROZEN) {
        device.freeze_timer = FREEZE_SECONDS;
    } else {
        device.DevState |= DEV_STATE_FROZEN;
        PALMGR.frozen_devices++;
        if (device.freeze_timer == 0)
            device.freeze_timer = FREEZE_SECONDS;
    }
    if ((device.extDevState & BINDING_FREEZE_REASONS) == DEV_FROZEN_BY_RESET)
        device.freeze_timer = FREEZE_SECONDS_AFTER_RESET;
}

void unfreeze(u32 position)
{
    PALDeviceInfo& device = pal_device(position);
    if (!(device.DevState & DEV_STATE_FROZEN) || (device.extDevState & BINDING_FREEZE_REASONS))
        return;
    device.DevState &= ~DEV_STATE_FROZEN;
    device.freeze_timer = 0;
    // Keeps the unsigned count from wrapping below zero.
    if (PALMGR.frozen_devices > 0)
        PALMGR.frozen_devices--;
    restart_device(position);
}

// Success does not restart the device at once: unless it is an expander or frozen already, it is
// frozen for 3 seconds. A device that was frozen before keeps its own timer.
void reset_done(u32 position)
{
    PALDeviceInfo& device = pal_device(position);
    if (pdd[position].outstanding != 0)
        UART_Print("D%03u reset completed with cmds=%u\n", position, pdd[position].outstanding);
    device.DevState &= ~DEV_STATE_RESET_PENDING;
    device.reset_retries = 0;

    const device_path& path = device.active();
    // Tells the parent expander's record that the phys leading to this device have changed.
    if (path.hops > 1 && path.parent < NO_DEVICE && pal_device(path.parent).is_expander())
        pal_extension(path.parent).changed_phys |= path.parent_phys;

    if (!device.is_expander() && !(device.DevState & DEV_STATE_FROZEN)) {
        device.extDevState |= DEV_FROZEN_BY_RESET;
        device.DevState |= DEV_STATE_FROZEN;
        device.freeze_timer = FREEZE_SECONDS_AFTER_RESET;
        PALMGR.frozen_devices++;
    }
}

void reset_failed(u32 position)
{
    PALDeviceInfo& device = pal_device(position);
    if (pdd[position].outstanding != 0)
        UART_Print("WARNING: D%03u reset failed with cmds=%u\n", position, pdd[position].outstanding);
    // Has to come before the retry: with the bit still set, PAL_API_ResetDevice would take the
    // reset as already running and answer PAL_OK without sending one.
    device.DevState &= ~DEV_STATE_RESET_PENDING;

    // Traced: the first failure raises reset_retries from 0 to 1 and resets again, the second
    // raises it to 2 and resets again, and the third finds 2 and reports the failure.
    if (device.reset_retries >= RESET_RETRIES) {
        PAL_API_DeviceResetFailed(position);
    } else {
        device.reset_retries++;
        // A refused retry counts as an error only if commands are still outstanding or the
        // back-end has no reset; settle_reset_request turns the other refusals into PAL_OK.
        if (PAL_API_ResetDevice(position, ACTIVE_PATH) != PAL_OK) {
            UART_Print("ERROR: PAL_API_CDTM D%03u reset-retry failed with cmds=%u, locking up\n", position,
                       pdd[position].outstanding);
            LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
        }
    }
    restart_device(position);
}

void abort_set_ended(u32 position, bool succeeded)
{
    PALDeviceInfo& device = pal_device(position);
    u32 outstanding = pdd[position].outstanding;
    device.DevState &= ~DEV_STATE_ABORT_PENDING;
    if (succeeded && outstanding != 0)
        UART_Print("D%03u Abort Task Set completed with cmds=%u\n", position, outstanding);
    // A failed abort with no commands left is as good as a success. With commands left the device
    // is not restarted but marked incomplete, unless a pending reset will deal with them.
    if (succeeded || outstanding == 0)
        restart_device(position);
    else if (!(device.DevState & DEV_STATE_RESET_PENDING))
        device.DevState |= DEV_STATE_ABORT_INCOMPLETE;
}

// Unlike a failed device reset, this is not retried. The flag stays until the next nexus reset of
// a device in service.
void nexus_reset_failed(u32 position)
{
    UART_Print("WARNING: D%03u I_T Nexus reset failed\n", position);
    pal_device(position).DevState &= ~DEV_STATE_RESET_PENDING;
    pal_device(position).extDevState |= DEV_NEXUS_RESET_FAILED;
    restart_device(position);
}

// Takes the code itself as DevState bits, of which the low eight are kept.
void add_state(u32 position, u32 state)
{
    PALDeviceInfo& device = pal_device(position);
    if (device.path_count > 1)
        state &= ~u32{DEV_STATE_GONE}; // only one of its paths is
    device.DevState |= static_cast<u8>(state);
    // Looks at the whole state, so a reset that was pending before this report also marks the
    // cache settings.
    if (device.DevState & DEV_STATE_RESET_PENDING)
        note_cache_settings_lost(position);
}

// A device out of service keeps its state. For others all bits go at once, so a freeze among them
// has to be taken off the count here.
void clear_state(PALDeviceInfo& device)
{
    if (!in_service(device))
        return;
    if ((device.DevState & DEV_STATE_FROZEN) && PALMGR.frozen_devices > 0)
        PALMGR.frozen_devices--;
    device.DevState = 0;
    device.reset_retries = 0;
}

} // namespace

// Sets no pending bit on the device, unlike the aborts of a whole task set.
u32 PAL_API_AbortTask(u32 position, u32 path, u16 tag, PALPhyReq* request)
{
    auto abort = aim(&PALRootOps::AbortTask, position, path);
    return abort.exists() ? abort(tag, request) : PAL_UNSUPPORTED;
}

u32 PAL_API_AbortTaskSet(u32 position, u32 path, u16 lun)
{
    auto abort = aim(&PALRootOps::AbortTaskSet, position, path);
    return send_as_pending(pal_device(position).DevState, DEV_STATE_ABORT_PENDING, abort, lun);
}

// Shares its pending bit with PAL_API_AbortTaskSet, so a device cannot show which of the two is
// under way.
u32 PAL_API_ClearTaskSet(u32 position, u32 path, u16 lun)
{
    auto clear = aim(&PALRootOps::ClearTaskSet, position, path);
    return send_as_pending(pal_device(position).DevState, DEV_STATE_ABORT_PENDING, clear, lun);
}

u32 PAL_API_QueryTask(u32 position, u32 path, u16 tag, PALPhyReq& request, u8* response)
{
    auto query = aim(&PALRootOps::QueryTask, position, path);
    // The operation is taken from the adapter object that the request belongs to, while the
    // adapter number and the handle still come from the path.
    query.slot = request.PALRootPtr->ops.QueryTask;
    return send_as_pending(pal_device(position).extDevState, DEV_QUERY_TASK_PENDING, query, tag, request, response);
}

u32 PAL_API_QueryTaskSet(u32 position, u32 path, u16 lun, u8* response)
{
    auto query = aim(&PALRootOps::QueryTaskSet, position, path);
    return send_as_pending(pal_device(position).extDevState, DEV_QUERY_TASK_SET_PENDING, query, lun, response);
}

u32 PAL_API_QueryAsyncEvent(u32 position, u32 path, u16 lun, u8* response, u8* sense)
{
    auto query = aim(&PALRootOps::QueryAsyncEvent, position, path);
    return send_as_pending(pal_device(position).extDevState, DEV_QUERY_ASYNC_PENDING, query, lun, response, sense);
}

u32 PAL_API_ResetLU(u32 position, u32 path, u16 lun)
{
    PALDeviceInfo& device = pal_device(position);
    auto reset = aim(&PALRootOps::ResetLU, position, path);
    if (!reset.exists())
        return PAL_UNSUPPORTED;

    section_guard marking;
    // One reset at a time is enough: a second request joins the pending one and is answered as
    // accepted.
    if (reset_pending(device))
        return PAL_OK;
    // Zero for a device out of service, so that neither the marking nor the undoing after a
    // refusal changes its state.
    u8 pending = in_service(device) ? DEV_STATE_RESET_PENDING : 0;
    device.DevState |= pending;
    marking.leave();

    u32 result = reset(lun);
    if (result != PAL_OK) {
        section_guard guard;
        device.DevState &= ~pending;
        restart_device(position);
    }
    return result;
}

// The caller holds the section and has checked that the device is in service.
void begin_timed_reset(u32 position)
{
    mark_reset_pending(pal_device(position));
    start_reset_timer(pal_device(position));
    note_cache_settings_lost(position);
}

// A device in service is marked and timed before the back-end is called; one out of service is
// reset without either. PAL_OK can also mean that a reset was already pending, or that a refused
// one had no commands to clear.
u32 PAL_API_ResetDevice(u32 position, u32 path)
{
    PALDeviceInfo& device = pal_device(position);
    auto reset = aim(&PALRootOps::ResetDevice, position, path);
    if (!reset.exists())
        return PAL_UNSUPPORTED;

    section_guard marking;
    u8 reset_path = device.path_or_active(path);
    device.DevState &= ~DEV_STATE_TIMEOUT_RECOVERY;
    if (reset_pending(device)) {
        // The pending reset may have come from PAL_API_ResetLU or PAL_API_DeviceITNexusReset,
        // which start no timer. This request then supplies it.
        if (device.reset_start == 0)
            start_reset_timer(device);
        return PAL_OK;
    }
    if (in_service(device)) {
        device.reset_path = reset_path;
        begin_timed_reset(position);
    }
    marking.leave();

    UART_Print("PALResetDevice: D%03u, p%u -- handle=0x%08X\n", position, reset_path, static_cast<u32>(reset.handle));
    return settle_reset_request(position, reset());
}

u32 PAL_API_DeviceITNexusReset(u32 position, u32 path)
{
    PALDeviceInfo& device = pal_device(position);
    auto reset = aim(&PALRootOps::DeviceITNexusReset, position, path);
    if (!reset.exists())
        return PAL_UNSUPPORTED;

    section_guard marking;
    device.DevState &= ~DEV_STATE_TIMEOUT_RECOVERY;
    if (reset_pending(device))
        return PAL_OK;
    if (in_service(device)) {
        mark_reset_pending(device);
        device.extDevState &= ~DEV_NEXUS_RESET_FAILED;
    }
    marking.leave();

    // A path without a handle is not passed to the back-end, but goes through the same clean-up as
    // a refusal.
    return settle_reset_request(position, reset.handle == NO_HANDLE ? PAL_NO_SUCH_DEVICE : reset());
}

// Only queues an event, named by the active path, so it can be called inside the section.
void PAL_API_DeviceResetFailed(u32 position)
{
    const device_path& path = pal_device(position).active();
    PAL_MGR_SetEvent({.type = PAL_EVENT_RESET_FAILED, .adapter = path.adapter, .handle = path.handle});
}

// The single entry for the back-end's reports. The helpers it calls rely on the section taken
// here. A report for a handle that is no longer in the table is dropped.
void PAL_API_CompleteDeviceTaskMgmt(u8 adapter, u64 handle, u32 code)
{
    section_guard guard;
    u32 position = PAL_API_DevHandleToIndex(handle, adapter);
    if (position == NO_DEVICE)
        return;

    PALDeviceInfo& device = pal_device(position);
    switch (code) {
    case TM_CLEAR_STATE:
        return clear_state(device);
    case TM_FREEZE:
        return freeze(device);
    case TM_UNFREEZE:
        return unfreeze(position);
    case TM_RESET_DONE:
        return reset_done(position);
    case TM_RESET_FAILED:
        return reset_failed(position);
    case TM_NEXUS_RESET_FAILED:
        return nexus_reset_failed(position);
    case TM_ABORT_SET_DONE:
    case TM_ABORT_SET_FAILED:
        return abort_set_ended(position, code == TM_ABORT_SET_DONE);
    case TM_QUERY_TASK_DONE:
    case TM_QUERY_TASK_FAILED:
        device.extDevState &= ~DEV_QUERY_TASK_PENDING;
        return;
    case TM_QUERY_TASK_SET_DONE:
    case TM_QUERY_TASK_SET_FAILED:
        device.extDevState &= ~DEV_QUERY_TASK_SET_PENDING;
        return;
    case TM_QUERY_ASYNC_DONE:
    case TM_QUERY_ASYNC_FAILED:
        device.extDevState &= ~DEV_QUERY_ASYNC_PENDING;
        return;
    default:
        // A code that is none of the named ones is a set of state bits to add.
        return add_state(position, code);
    }
}

// The code runs through the same switch, so a value equal to a named code starts that action and
// does not set bits.
void PAL_API_SetDeviceState(u8 adapter, u64 handle, u8 code)
{
    PAL_API_CompleteDeviceTaskMgmt(adapter, handle, code);
}

u32 PAL_API_ResetAllPorts(u8 adapter)
{
    // Only adapter 0 can be reset this way; for another number the answer is PAL_UNSUPPORTED.
    PALRoot* root = adapter == 0 ? pal_root(0) : nullptr;
    if (root == nullptr || root->ops.ResetAllPorts == nullptr)
        return PAL_UNSUPPORTED;
    // AHCI always refuses, and a recovery that waits for a reset that never ends is a lockup.
    if (root->kind != BACKEND_AHCI)
        handle_adapter_reset(adapter);
    return root->ops.ResetAllPorts(adapter);
}

void PAL_API_RestartAdapter(u8 adapter)
{
    // An adapter that is through early has its settling time cut, but not ended.
    constexpr u8 SETTLING_CUT = 3;
    constexpr u8 LONGEST_SETTLING_CUT = 8;

    section_guard guard;
    PALRoot& root = *pal_root(adapter);
    // A failed adapter stays failed, even when its reset completes.
    if (root.state != ADAPTER_FAILED)
        root.state = ADAPTER_RUNNING;
    root.flags |= ADAPTER_RESET_COMPLETED;

    u8& settling = bus_reset_delay_counter[adapter];
    // With commands still outstanding the settling time is left alone and recovery does not start
    // here.
    if (u32 outstanding = IoPathVars.adapter_outstanding[adapter]) {
        // Traced on the settling count with no commands left: 8 becomes 5 and 4 becomes 1, and the
        // rest runs on. A count outside 4 to 8 becomes 0, and recovery starts at once.
        UART_Print("Adapter %u Bus Reset completed, cmds=%u\n", adapter, outstanding);
    } else if (settling > SETTLING_CUT && settling <= LONGEST_SETTLING_CUT) {
        settling -= SETTLING_CUT;
    } else {
        settling = 0;
        start_reset_recovery(adapter);
    }
}

void PAL_API_FailAdapter(u8 adapter)
{
    // Set before the drives are failed, so that they are failed with the adapter already marked.
    pal_root(adapter)->state = ADAPTER_FAILED;
    UART_Print("Adapter %u Failed !!!\n", adapter);
    for (u32 position = 0; position < MAX_DRIVES; position++) {
        const drive_parameters& drive = drive_params[position];
        // Goes by the active path alone: a drive whose active path runs through another adapter is
        // left in service. Devices that are not disks are failed as well.
        if (pal_device(position).active().adapter == adapter && (drive.drive_present || drive.non_disk_device_present))
            fail_drive(position, nullptr, DRIVE_FAIL_ADAPTER);
    }
}
