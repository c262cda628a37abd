#include "pal/freeze.h"

#include "cli/values.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/event.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "platform/string.h"
#include "ris/offload.h"
#include "util/text.h"

namespace {

constexpr u32 ALL_FREEZE_REASONS =
    DEV_FROZEN_BY_LINK | DEV_FROZEN_BY_BACKEND | DEV_FROZEN_BY_RESET | DEV_FROZEN_BY_PARENT;

bool holds_expander(u32 position)
{
    return position < NO_DEVICE && pal_device(position).present && pal_device(position).is_expander();
}

// The map of the devices in an expander's bays.
u32 devices_behind(u32 expander)
{
    u32 devices = 0;
    for (u32 phy = 0; phy < pal_device(expander).phy_count; phy++) {
        u32 position = pal_extension(expander).persistent_index[phy];
        if (position < NO_DEVICE && pal_device(position).present && !pal_device(position).is_expander())
            devices |= bit(position);
    }
    return devices;
}

device_path* path_through(PALDeviceInfo& device, u32 expander)
{
    for (u8 path : set_bits(device.PathsPresent)) {
        if (device.Path[path].parent == expander)
            return &device.Path[path];
    }
    return nullptr;
}

// Parents are found before their children, and so stand higher in the table.
template <typename Action>
void for_expanders_whose_parent_has(u32 mark, Action action)
{
    for (u32 position = LAST_MGMT_DEVICE; position >= PALMGR.lowest_mgmt_device; position--) {
        const device_path& path = pal_device(position).active();
        if (holds_expander(position) && path.parent < NO_DEVICE && (pal_device(path.parent).extDevState & mark))
            action(position, path);
    }
}

// The text after "name=", or null for another word.
const char* value_of(const char* word, const char* name)
{
    return begins_with(word, name) ? word + vmk_Strlen(name) : nullptr;
}

} // namespace

void PAL_API_DeviceForceIoFreeze(u8 adapter, u64 handle, u32 reasons)
{
    section_guard guard;
    u32 position = PAL_API_DevHandleToIndex(handle, adapter);
    if (position == NO_DEVICE)
        return;
    pal_device(position).extDevState |= reasons;
    PAL_API_CompleteDeviceTaskMgmt(adapter, handle, TM_FREEZE);
}

void PAL_API_DeviceForceIoUnfreeze(u8 adapter, u64 handle)
{
    section_guard guard;
    u32 position = PAL_API_DevHandleToIndex(handle, adapter);
    if (position == NO_DEVICE)
        return;
    pal_device(position).extDevState &= ~ALL_FREEZE_REASONS;
    PAL_API_CompleteDeviceTaskMgmt(adapter, handle, TM_UNFREEZE);
}

void PAL_API_DeviceSwapActivePath(u32 position, u32 reasons)
{
    section_guard guard;
    PALDeviceInfo& device = pal_device(position);
    for (u8 path : set_bits(device.PathsPresent & ~bit(device.active_path))) {
        if (device.Path[path].parent_frozen)
            continue;
        device.active_path = path;
        if (is_device_in_raid_offload_unit(position))
            set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_ATTENTION);
        // It was halted for want of such a path. Nothing else would lift that: its freeze timer leaves it alone.
        if (device.extDevState & DEV_FROZEN_BY_PARENT) {
            device.extDevState &= ~DEV_FROZEN_BY_PARENT;
            PAL_API_CompleteDeviceTaskMgmt(device.active().adapter, device.active().handle, TM_UNFREEZE);
        }
        return;
    }
    PAL_API_DeviceForceIoFreeze(device.active().adapter, device.active().handle, reasons);
}

void PAL_API_ExpanderForceIoFreeze(u8 adapter, u64 handle, u32 reasons)
{
    section_guard guard;
    u32 expander = PAL_API_DevHandleToIndex(handle, adapter);
    if (!holds_expander(expander))
        return;
    PAL_API_DeviceForceIoFreeze(adapter, handle, reasons);

    for (u32 position : set_bits(devices_behind(expander))) {
        PALDeviceInfo& device = pal_device(position);
        device_path& path = device.active();
        if (path.parent != expander)
            continue;
        path.parent_frozen = true;
        if (device.path_count > 1) {
            PAL_API_DeviceSwapActivePath(position, reasons);
        } else {
            PAL_API_DeviceForceIoFreeze(path.adapter, path.handle, reasons);
            UART_Print("D%03u parent entering freeze - halting IO\n", position);
        }
    }
}

void PAL_API_ExpanderForceIoUnFreeze(u8 adapter, u64 handle)
{
    section_guard guard;
    u32 expander = PAL_API_DevHandleToIndex(handle, adapter);
    if (!holds_expander(expander))
        return;
    PAL_API_DeviceForceIoUnfreeze(adapter, handle);

    for (u32 position : set_bits(devices_behind(expander))) {
        device_path* path = path_through(pal_device(position), expander);
        if (path == nullptr || !path->parent_frozen)
            continue;
        path->parent_frozen = false;
        if (pal_device(position).path_count > 1) {
            PAL_API_DeviceSwapActivePath(position, DEV_FROZEN_BY_PARENT);
        } else {
            PAL_API_DeviceForceIoUnfreeze(path->adapter, path->handle);
            UART_Print("D%03u parent exiting freeze - resuming IO\n", position);
        }
    }
}

void PAL_API_BroadcastExpander(const pal_event& event, u32 expander)
{
    section_guard guard;
    if (event.broadcast_starts) {
        UART_Print("D%03u entering RF mode - halting IO\n", expander);
        PAL_API_ExpanderForceIoFreeze(event.adapter, event.handle, DEV_FROZEN_BY_PARENT);
        for_expanders_whose_parent_has(DEV_FROZEN_BY_PARENT, [](u32 position, const device_path& path) {
            UART_Print("D%03u parent entering RF mode - halting IO\n", position);
            PAL_API_ExpanderForceIoFreeze(path.adapter, path.handle, DEV_FROZEN_BY_PARENT);
        });
        return;
    }

    UART_Print("D%03u exiting RF mode - resuming IO\n", expander);
    PAL_API_ExpanderForceIoUnFreeze(event.adapter, event.handle);
    pal_device(expander).extDevState |= DEV_BROADCAST_HANDLED;
    for_expanders_whose_parent_has(DEV_BROADCAST_HANDLED, [](u32 position, const device_path& path) {
        UART_Print("D%03u parent exiting RF mode - resuming IO\n", position);
        PAL_API_ExpanderForceIoUnFreeze(path.adapter, path.handle);
        pal_device(position).extDevState |= DEV_BROADCAST_HANDLED;
    });
    for (u32 position : management_positions())
        pal_device(position).extDevState &= ~DEV_BROADCAST_HANDLED;
}

void cli_test_broadcast_expander(u32 count, const char* const* words)
{
    if (!in_section()) {
        UART_Print("This command not allowed in thread context\n");
        return;
    }
    u64 position = NO_DEVICE;
    bool starts = false;
    for (u32 i = 2; i < count; i++) {
        if (const char* number = value_of(words[i], "exp="))
            position = aton(number);
        else if (const char* start = value_of(words[i], "start="))
            starts |= aton(start) == 1;
    }

    if (position >= NO_DEVICE) {
        UART_Print("Usage: %s %s exp=<expander idx> start=<0/1>\n", words[0], words[1]);
    } else if (!holds_expander(static_cast<u32>(position))) {
        sob_error("invalid expander index - check 'show devices' output for valid indices.\n");
    } else {
        const device_path& path = pal_device(static_cast<u32>(position)).active();
        PAL_MGR_SetEvent(
            {.type = PAL_EVENT_BROADCAST, .adapter = path.adapter, .handle = path.handle, .broadcast_starts = starts});
    }
}
