#include "pal/event.h"

#include "bkgnd/background.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "core/reset_recovery.h"
#include "core/send.h"
#include "encl/phy_errors.h"
#include "encl/ses.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/api.h"
#include "pal/device.h"
#include "pal/freeze.h"
#include "pal/phys.h"
#include "pal/positions.h"
#include "pal/queries.h"
#include "parse/event.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/drive_state.h"
#include "ris/offload.h"
#include "wire/ris.h"

bool PAL_Task_started;
u32 PALHotRemovedEventCount;

namespace {

constexpr u32 REMOVAL_WAIT_TICKS = 3 * TICKS_PER_SECOND;

// Under the section. An event keeps its slot until it has been handled.
pal_event* PALEvtBuff;
u32 PALEvtQWrPtr;
u32 PALEvtQRdPtr;

u32 next_slot(u32 slot)
{
    return (slot + 1) % PAL_EVENT_RING_SIZE;
}

pal_event& enqueue(const pal_event& event)
{
    if (next_slot(PALEvtQWrPtr) == PALEvtQRdPtr)
        LOCKUP(LU_PAL_EVENT_OVERFLOW);
    pal_event& queued = PALEvtBuff[PALEvtQWrPtr] = event;
    queued.description = nullptr;
    queued.cancelled = false;
    queued.holds_io = false;
    if (PALEvtQWrPtr == PALEvtQRdPtr)
        OS_event_flags_set(OS_EVENT_PAL);
    PALEvtQWrPtr = next_slot(PALEvtQWrPtr);
    return queued;
}

void release_handle(const device_path& path, u64 handle)
{
    if (path.PALRootPtr->ops.RemoveDevHandle != nullptr)
        path.PALRootPtr->ops.RemoveDevHandle(*path.PALRootPtr, handle);
}

void accept_add(const pal_event& event)
{
    u32 position = PAL_MGR_AddDevice(*event.description);
    if (!PALMGR.discovery_complete() || event.description->DevType == DEV_SGPIO || position == NO_DEVICE)
        return;
    PALDeviceInfo& device = pal_device(position);
    for (u8 path : set_bits(device.PathsPresent)) {
        if (device.Path[path].handle == event.handle) {
            device.Path[path].pending_add = &enqueue(event);
            return;
        }
    }
}

void freeze_devices_behind(const PALDeviceInfo& expander, u64 lost_handle)
{
    for (u32 phy = 0; phy < expander.phy_count; phy++) {
        if (expander.phy_to_index[phy] >= LAST_MGMT_DEVICE)
            continue;
        const PALDeviceInfo& device = pal_device(expander.phy_to_index[phy]);
        if (device.present && (device.DevFlags & DEV_FLAG_TARGET) && !device.is_management() &&
            device.active().parent_handle == lost_handle)
            PAL_API_DeviceForceIoFreeze(device.active().adapter, device.active().handle, DEV_FROZEN_BY_LINK);
    }
}

void accept_removal(pal_event event, u32 position, u8 path)
{
    PALDeviceInfo& device = pal_device(position);
    if (pal_event* add = device.Path[path].pending_add) {
        add->cancelled = true;
        device.Path[path].pending_add = nullptr;
        release_handle(device.Path[path], event.handle);
        PAL_MGR_RemoveDevice(position, path, on_removal::KEEP_IDENTITY);
    } else if (device.path_count > 1) {
        if (device.is_expander())
            freeze_devices_behind(device, event.handle);
        handle_device_path_hot_removal(event);
        PAL_MGR_RemoveDevice(position, path, on_removal::KEEP_IDENTITY);
        event.type = PAL_EVENT_PATH_LOST;
        enqueue(event);
    } else {
        bool holds_io = disable_hot_plug_events == 0;
        if (holds_io) {
            PALHotRemovedEventCount++;
            write_unlocked(IoPathVars.driver_disabled, IoPathVars.driver_disabled || PAL_Task_started);
        }
        PAL_API_DeviceForceIoUnfreeze(event.adapter, event.handle);
        enqueue(event).holds_io = holds_io;
    }
}

u32 outstanding_at(u32 position)
{
    return atomic_read(&pdd[position].outstanding);
}

// Answers the position that the device has taken over from its older copy.
u32 replace_older_copy(u32 temporary, u8 path)
{
    u32 position = pal_device(temporary).persistent_index;
    if (u32 outstanding = outstanding_at(position))
        UART_Print("Waiting for %u outstanding req on D%03u to be aborted\n", outstanding, position);
    while (outstanding_at(position) != 0)
        OS_sleep(1);
    UART_Print("Hot-added device moved from pos D%03u to persistent pos D%03u\n", temporary, position);

    section_guard guard;
    move_device_entry(temporary, position);
    PALDeviceInfo& device = pal_device(position);
    if (device.is_expander()) {
        pal_extension(position) = pal_extension(temporary);
        pal_extension(temporary).split = nullptr;
        PAL_API_UpdateChildPhyToIndex(temporary, position, path);
    }
    device.is_replacement = false;
    device.DevFlags |= DEV_FLAG_PERSISTENT;
    return position;
}

void note_management_change(const PALDeviceInfo& device)
{
    section_guard guard;
    if (device.is_management())
        PALMGR.set_flags(MGR_MGMT_DEVICE_CHANGED);
}

void handle_add(u32 position, u8 path)
{
    const drive_parameters& drive = drive_params[position];
    if (pal_device(position).path_count > 1 && (drive.drive_present || drive.non_disk_device_present)) {
        ses_update_enclosure_drive_presentmap(position, BAY_FILLED);
        handle_device_redundant_path_add(position);
    } else {
        if (pal_device(position).is_replacement)
            position = replace_older_copy(position, path);
        if (pal_device(position).path_count == 0)
            return;
        handle_device_hot_plug(position);
    }
    note_management_change(pal_device(position));
    if (is_device_in_raid_offload_unit(position))
        set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_ATTENTION);
}

bool is_busy(u32 position)
{
    section_guard guard;
    return (pal_device(position).DevState & (DEV_STATE_RESET_PENDING | DEV_STATE_ABORT_PENDING)) ||
           outstanding_at(position) != 0;
}

void handle_removal(const pal_event& event, u32 position, u8 path)
{
    handle_device_hot_removal(position, path);
    for (u32 tick = 0; tick < REMOVAL_WAIT_TICKS && is_busy(position); tick++)
        OS_sleep(1);

    section_guard guard;
    release_handle(pal_device(position).Path[path], event.handle);
    PAL_MGR_RemoveDevice(position, ALL_PATHS, on_removal::KEEP_IDENTITY);
    note_management_change(pal_device(position));
}

void handle_phy_event(const pal_event& event, u32 expander)
{
    if (event.phy_code == PHY_EVENT_LINK_LOST && !(pal_device(expander).DevState & DEV_STATE_GONE))
        check_expander_phy_status(expander, event.phy);
    log_event(EVENT_EXPANDER_PHY_ERRORS.with_detail(event.phy_code), drive_params[expander].box_index, expander,
              event.phy);
}

void dispatch(pal_event& event, u32 position, u8 path)
{
    switch (event.type) {
    case PAL_EVENT_ADDED:
        return handle_add(position, path);
    case PAL_EVENT_REMOVED:
        return handle_removal(event, position, path);
    case PAL_EVENT_SCAN_PORT:
        if (PALRoot& root = *pal_root(event.adapter); root.ops.ScanPort != nullptr)
            root.ops.ScanPort(root);
        return;
    case PAL_EVENT_PATH_LOST:
        return log_event(EVENT_DRIVE_PATH_REMOVED, event.device, 1, 1, event.position_word, event.path);
    case PAL_EVENT_PATH_REMOVAL:
        return handle_device_path_hot_removal(event);
    case PAL_EVENT_RESET_FAILED:
        return fail_drive(position, nullptr, DRIVE_FAIL_DEVICE_RESET);
    case PAL_EVENT_BAE:
        return handle_device_bae();
    case PAL_EVENT_UNFREEZE:
        return; // the device's queue was restarted when the event was set
    case PAL_EVENT_PHY:
        return handle_phy_event(event, position);
    default:
        UART_Print("Unhandled PAL Event 0x%X\n", event.type);
    }
}

// Under the section. The back-end reported a device again while it was present and not going: its add took a
// temporary position, as if the device had been replaced, but the add's handle leads to the device itself. Nothing
// would move or remove the copy, which would hold its position for ever.
void drop_copy_of_present_device(u32 copy, u32 device)
{
    pal_device(device).DevFlags &= ~DEV_FLAG_SUPERSEDED;
    PAL_MGR_RemoveDevice(copy, ALL_PATHS, on_removal::FORGET_IDENTITY);
    PAL_API_UpdateParentPhyToIndex(device, ALL_PATHS);
}

// Under the section: the add event is being taken off the ring, and the path that waits for it, wherever the handle
// leads, waits no more.
void take_pending_add(const pal_event& event, u32 found, u8 found_path)
{
    for (u32 position = 0; position <= LAST_MGMT_DEVICE; position++) {
        PALDeviceInfo& device = pal_device(position);
        for (u8 path : set_bits(device.PathsPresent)) {
            if (device.Path[path].pending_add != &event)
                continue;
            device.Path[path].pending_add = nullptr;
            const PALDeviceInfo& older = pal_device(found);
            if (position != found && device.is_replacement && device.persistent_index == found &&
                !(older.DevState & DEV_STATE_GONE) &&
                device.Path[path].sas_address == older.Path[found_path].sas_address)
                drop_copy_of_present_device(position, found);
            return;
        }
    }
}

// Handles the oldest event, if there is one.
bool handle_next_event()
{
    section_guard guard;
    if (PALEvtQRdPtr == PALEvtQWrPtr)
        return false;
    pal_event& event = PALEvtBuff[PALEvtQRdPtr];
    u32 position = NO_DEVICE;
    u8 path = PAL_API_DevHandleToPath(event.handle, event.adapter, position);
    if (path == NO_PATH)
        event.cancelled |= event.type != PAL_EVENT_PATH_LOST && event.type != PAL_EVENT_BAE;
    else if (event.type == PAL_EVENT_ADDED)
        take_pending_add(event, position, path);

    if (disable_hot_plug_events & HOT_PLUG_PAUSED)
        disable_hot_plug_events |= HOT_PLUG_EVENT_MISSED;
    if (disable_hot_plug_events == 0 && !event.cancelled) {
        section_pause may_sleep;
        dispatch(event, position, path);
    }

    if (event.holds_io && --PALHotRemovedEventCount == 0 && IoPathVars.driver_disabled) {
        write_unlocked(IoPathVars.driver_disabled, false);
        restart_adapter(event.adapter);
    }
    PALEvtQRdPtr = next_slot(PALEvtQRdPtr);
    return true;
}

} // namespace

void pal_event_ring_init()
{
    PALEvtBuff = mem_alloc_zeroed<pal_event>(MEM_LPRAM, MEM_NO_WAIT, PAL_EVENT_RING_SIZE);
    if (PALEvtBuff == nullptr) {
        UART_Print(" PALEvtBuff == NULL\n");
        LOCKUP(LU_NULL_PAL_PTR);
    }
}

void PAL_MGR_SetEvent(const pal_event& event)
{
    section_guard guard;
    u32 position = NO_DEVICE;
    u8 path = PAL_API_DevHandleToPath(event.handle, event.adapter, position);
    if (path != NO_PATH)
        check_device_iofreeze_timeout(position);

    switch (event.type) {
    case PAL_EVENT_ADDED:
        accept_add(event);
        break;
    case PAL_EVENT_REMOVED:
        if (path != NO_PATH)
            accept_removal(event, position, path);
        break;
    case PAL_EVENT_BAE:
        if (PALMGR.event_options & MGR_REPORT_BAE)
            enqueue(event);
        break;
    case PAL_EVENT_FREEZE:
        if (!pal_device(position).is_management())
            PAL_API_DeviceForceIoFreeze(event.adapter, event.handle, DEV_FROZEN_BY_BACKEND);
        break;
    case PAL_EVENT_UNFREEZE:
        if (!pal_device(position).is_management()) {
            PAL_API_DeviceForceIoUnfreeze(event.adapter, event.handle);
            // The adapter has its slots again. A drive whose freeze ran out while they were refused has queued
            // requests that waited for a slot, and no completion of its own is left to send them. They go now, not
            // from the event task, which may itself wait for one of them (a drive being brought up).
            if (path != NO_PATH)
                restart_device(position);
            // The controller's own requests, which go to the adapter itself, take no freeze but waited for a slot
            // all the same.
            restart_device(CONTROLLER_DEVICE);
            enqueue(event);
        }
        break;
    case PAL_EVENT_BROADCAST:
        if (path != NO_PATH)
            PAL_API_BroadcastExpander(event, position);
        break;
    default:
        enqueue(event);
    }
}

void PAL_Event_Task()
{
    section_guard starting;
    if (PALEvtQRdPtr != PALEvtQWrPtr)
        OS_event_flags_set(OS_EVENT_PAL);
    PAL_Task_started = true;
    starting.leave();

    for (;;) {
        OS_event_flags_get(OS_EVENT_PAL);
        if (thread_exit())
            return;
        while (handle_next_event()) {
        }
    }
}
