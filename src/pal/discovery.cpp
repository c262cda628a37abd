#include "pal/discovery.h"

#include "core/dispatch.h"
#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "pal/api.h"
#include "pal/callouts.h"
#include "pal/freeze.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "ris/offload.h"

namespace {

constexpr u32 LATE_DEVICE_PAUSE = 5 * TICKS_PER_SECOND;
constexpr u32 LATE_DEVICE_POLLS = 999;

u8 lastUsedPath;

bool scan_adapter(PALRoot& root)
{
    if (root.flags & ADAPTER_DISCOVERY_DISABLED) {
        UART_Print("Discovery disabled on protocol device %u\n", root.adapter);
        return true;
    }
    if (root.state == ADAPTER_FAILED)
        return false;
    UART_Print("Starting protocol device %u scan device...\n", root.adapter);
    bool passed = root.ops.ScanDevice(root) == PAL_OK;
    UART_Print("%s: Protocol device %u scan device\n", passed ? "PASSED" : "FAILED", root.adapter);
    return passed;
}

// It has a path, so that commands can be addressed to it, but does not count as present.
void enter_controller(PALRoot& root)
{
    PALDeviceInfo& controller = pal_device(CONTROLLER_DEVICE);
    controller.DevType = DEV_SELF;
    controller.path_count = 1;
    controller.PathsPresent = bit(0);
    controller.Path[0].PALRootPtr = &root;
    controller.Path[0].adapter = 0;
    root.controller_device = CONTROLLER_DEVICE;
    drive_params[CONTROLLER_DEVICE].box_index = NO_BOX;
    drive_params[CONTROLLER_DEVICE].phys_bay_in_box = 0;
}

void probe_sgpio(PALRoot& root)
{
    const PALDeviceInfo& sgpio = pal_device(SGPIO_DEVICE);
    if (root.ops.ScanUpdateSGPIO != nullptr)
        root.ops.ScanUpdateSGPIO(root, sgpio.DevType == DEV_SGPIO ? sgpio.Path[0].handle : NO_HANDLE);
}

template <typename Test>
bool any_adapter(Test test)
{
    for (u32 adapter = 0; adapter < PALMGR.PALRootCount; adapter++) {
        if (test(*pal_root(adapter)))
            return true;
    }
    return false;
}

void wait_for_late_devices()
{
    if (!any_adapter([](const PALRoot& root) { return root.flags & ADAPTER_EXPECTS_LATE_DEVICES; }))
        return;
    UART_Print("Workaround: waiting for devices that might have been missed during discovery... \n");
    OS_sleep(LATE_DEVICE_PAUSE);
    for (u32 adapter = 0; adapter < PALMGR.PALRootCount; adapter++)
        pal_root(adapter)->flags &= ~ADAPTER_EXPECTS_LATE_DEVICES;

    auto misses_devices = [](const PALRoot& root) { return root.missed_devices != 0; };
    for (u32 poll = 0; poll < LATE_DEVICE_POLLS && any_adapter(misses_devices); poll++)
        OS_sleep(1);

    for (u32 adapter = 0; adapter < PALMGR.PALRootCount; adapter++) {
        PALRoot& root = *pal_root(adapter);
        root.flags &= ~ADAPTER_EXPECTS_LATE_DEVICES;
        if (misses_devices(root))
            UART_Print("Adapter %u discovery missed %u devices!\n", adapter, root.missed_devices);
    }
}

bool is_in_io_module(u32 expander)
{
    for (u8 box = 0; box < MAX_BOXES; box++) {
        if (get_io_module_index_of_exp(box, expander) != NO_IO_MODULE)
            return true;
    }
    return false;
}

bool has_bays(u32 expander)
{
    const PALDeviceExt& extension = pal_extension(expander);
    for (u32 phy = 0; phy < pal_device(expander).phy_count; phy++) {
        if (extension.connector[phy].bay != 0 && extension.phy_role[phy] != PHY_ROLE_VACANT)
            return true;
    }
    return false;
}

u8 next_path_in_turn(const PALDeviceInfo& device)
{
    do
        lastUsedPath = (lastUsedPath + 1) % MAX_PATHS;
    while (!device.has_path(lastUsedPath));
    return lastUsedPath;
}

// A SATA drive serves one initiator port until it is reset.
void end_affiliation(u32 position, u8 old_path)
{
    if (PAL_API_ResetDevice(position, old_path) == PAL_OK)
        return;
    sob_alert("SATA D%03u reset failed on affiliation change, cmds=%u, locking up\n", position,
              pdd[position].outstanding);
    LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
}

} // namespace

u32 PAL_API_ScanDevices()
{
    PAL_CO_AdapterPHYInit();
    for (u32 adapter = 0; adapter < PALMGR.PALRootCount; adapter++) {
        if (!scan_adapter(*pal_root(adapter)))
            return PAL_FAILED;
    }
    enter_controller(*pal_root(0));
    probe_sgpio(*pal_root(0));
    wait_for_late_devices();
    PALMGR.set_flags(MGR_DISCOVERY_COMPLETE);
    return PAL_OK;
}

void PAL_API_DisableDiscovery(u8 adapter)
{
    if (PALRoot* root = pal_root(adapter))
        root->flags |= ADAPTER_DISCOVERY_DISABLED;
}

bool PAL_API_IsDualDomain()
{
    for (u32 position : management_positions()) {
        const PALDeviceInfo& device = pal_device(position);
        if (!device.present || !device.is_expander())
            continue;
        if (device.path_count > 1)
            return true;
        if (PAL_API_GetMirrorExpIndex(position) != NO_DEVICE && !(device.DevFlags & DEV_FLAG_SWITCH) &&
            is_in_io_module(position) && has_bays(position))
            return true;
    }
    return false;
}

void PAL_API_SetDeviceActivePath(u32 position)
{
    PALDeviceInfo& device = pal_device(position);
    u8 previous = device.active_path;
    if (device.PathsPresent == 0) {
        device.active_path = 0;
    } else if (device.path_count == 1) {
        device.active_path = *set_bits(device.PathsPresent);
    } else {
        device.active_path = next_path_in_turn(device);
        if (device.active_path != previous && device.DevType == DEV_SATA && PALMGR.discovery_complete())
            end_affiliation(position, previous);
    }
    if (device.active_path != previous && is_device_in_raid_offload_unit(position))
        set_accel_host_event_notification(HOST_EVENT_ACCEL_PATH_ATTENTION);

    if ((device.DevState & DEV_STATE_FROZEN) &&
        !(device.DevState & (DEV_STATE_TIMEOUT_RECOVERY | DEV_STATE_RESET_PENDING)))
        PAL_API_DeviceForceIoUnfreeze(device.active().adapter, device.active().handle);
}
