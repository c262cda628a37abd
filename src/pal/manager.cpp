#include "pal/manager.h"

#include "bkgnd/background.h"
#include "core/drive_params.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "pal/boxes.h"
#include "pal/discovery.h"
#include "pal/event.h"
#include "pal/freeze.h"
#include "pal/phys.h"
#include "pal/positions.h"
#include "pal/queries.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/offload.h"

pal_manager PALMGR;
pal_manager_parameters PALMGR_init;
u32 PALDevUpdateCntr;

namespace {

constexpr u8 FIRST_COUNTED_BOX = 2; // those below belong to the internal connectors

// What is to become of a reported device.
struct placement {
    enum : u8 {
        NEW_ENTRY,
        FURTHER_PATH,
        NEW_HANDLE, // the entry stays as it is, but for its active path's handle
    } action = NEW_ENTRY;
    u32 position = NO_DEVICE;
    u32 flags = 0;
    u32 replaces = NO_DEVICE;
};

void allocate_extensions(const pal_manager_parameters& parameters)
{
    u32 shared_out = MAX_DRIVES - parameters.max_direct_attached;
    u32 count = shared_out * parameters.mgmt_numerator / parameters.mgmt_denominator + 1;
    u32 start = MAX_DRIVES - count;
    PALMGR.NumMgmtDevices = static_cast<u16>(count);
    PALMGR.MgmtDeviceStartIndex = static_cast<u16>(start);
    UART_Print("NumMgmtDevices=%u MgmtDeviceStartIndex=%u\n", LAST_MGMT_DEVICE + 1 - start, start);

    auto* records = mem_alloc_zeroed<PALDeviceExt>(MEM_LPRAM, MEM_NO_WAIT, count + 1);
    if (records == nullptr)
        LOCKUP(LU_NULL_PAL_PTR);
    for (u32 position = 0; position < MAX_DRIVES; position++)
        PALMGR.extensions[position] = &records[position < start ? count : position - start];
}

void forget_devices()
{
    PALMGR.device_count = 0;
    PALMGR.bring_up_passes = 0;
    PALMGR.flags = 0;
    for (u32 position = 0; position < CONTROLLER_DEVICE; position++)
        pal_device(position) = {};
    for (PALDeviceExt* extension : PALMGR.extensions) {
        if (extension->split != nullptr)
            PAL_CO_FreeMemory(MEM_LPRAM, extension->split);
        *extension = {};
    }
    for (persistent_expander& saved : PAL_FEI)
        saved = {};
}

void find_parent(PALDeviceDesc& description)
{
    u32 parent = LINK_TO_CONTROLLER;
    description.parent_path = NO_PATH;
    if (description.hops != 1) {
        u8 adapter = description.PALRootPtr->adapter;
        description.parent_path = PAL_API_ExpHandleToPath(description.parent_handle, adapter, parent);
    }
    description.parent = static_cast<u16>(parent);
}

bool may_hold_management_device(u32 position)
{
    return position > PALMGR.highest_end_device && position >= PALMGR.MgmtDeviceStartIndex &&
           PALMGR.highest_end_device < LAST_MGMT_DEVICE - 1;
}

placement place_management_device(const PALDeviceDesc& description)
{
    placement place = {.flags = description.DevType == DEV_EXPANDER ? DEV_FLAG_EXPANDER : DEV_FLAG_TARGET};
    if (description.DevType == DEV_EXPANDER)
        PALMGR.addFlags |= MGR_EXPANDER_SEEN;

    u32 position = NO_DEVICE;
    device_match match = PAL_API_MatchDevice(description, position);
    if (match == MATCH_PRESENT)
        return {.action = placement::FURTHER_PATH, .position = position};
    if (match == MATCH_LEAVING) {
        if (disable_hot_plug_events != 0)
            return {.action = placement::NEW_HANDLE, .position = position};
        place.replaces = position;
    }

    if (match == MATCH_ABSENT) {
        place.flags |= DEV_FLAG_PERSISTENT;
    } else {
        position = LAST_MGMT_DEVICE;
        while (position > 0 && pal_device(position).present)
            position--;
    }
    if (may_hold_management_device(position)) {
        place.position = position;
        PALMGR.lowest_mgmt_device = min(PALMGR.lowest_mgmt_device, static_cast<u16>(position));
    }
    return place;
}

// Lower is better: a position that remembers a bay or a device is kept for its return as long as possible.
u32 reluctance_to_reuse(u32 position)
{
    if (drive_params[position].phys_bay_in_box != 0)
        return 2;
    for (const device_path& path : pal_device(position).Path) {
        if (path.sas_address == 0)
            return 0;
    }
    return 1;
}

u32 find_free_position()
{
    u32 first = PALMGR.zoning() ? PALMGR.max_direct_attached : PALMGR.next_expander_position;
    u32 best = NO_DEVICE;
    for (u32 position : set_bits(positions_between(first, min(PALMGR.lowest_mgmt_device, PALMGR.table_size)))) {
        if (pal_device(position).present)
            continue;
        if (best == NO_DEVICE || reluctance_to_reuse(position) < reluctance_to_reuse(best))
            best = position;
    }
    return best;
}

placement place_direct_attached(const PALDeviceDesc& description)
{
    u32 phys = PAL_API_GetDevCtlrPhyMap(description);
    if (PAL_API_IsDeviceExternal(description))
        phys &= ~PALMGR.external_direct_phys;

    u32 phy = std::countr_zero(phys);
    if (phy >= PALMGR.max_direct_attached)
        return {.position = find_free_position()};
    if (pal_device(phy).present)
        return {.position = find_free_position(), .replaces = phy};
    return {.position = phy, .flags = DEV_FLAG_PERSISTENT};
}

// Whether one of a device's paths arrives just as the new one does, which makes the newcomer its successor.
bool has_same_route(const PALDeviceInfo& device, const PALDeviceDesc& description)
{
    for (u8 path : set_bits(device.PathsPresent)) {
        u32 parent = device.Path[path].parent;
        if (parent < NO_DEVICE && (pal_device(parent).DevFlags & DEV_FLAG_SUPERSEDED))
            parent = pal_device(parent).temporary_index;
        if (device.Path[path].CtlrPhyMap == PAL_API_GetDevCtlrPhyMap(description) && parent == description.parent)
            return true;
    }
    return false;
}

placement place_at(u32 position, u32 flags, const PALDeviceDesc& description)
{
    const PALDeviceInfo& holder = pal_device(position);
    if (!holder.present)
        return {.position = position, .flags = flags};
    if (disable_hot_plug_events != 0) {
        set_raid_accel_io_path_handle_changed(position);
        return {.action = placement::NEW_HANDLE, .position = position};
    }
    bool superseded = (holder.DevState & DEV_STATE_GONE) && (holder.DevFlags & DEV_FLAG_SUPERSEDED);
    if (superseded && pal_device(holder.temporary_index).present)
        return {.action = placement::FURTHER_PATH, .position = holder.temporary_index};
    if (has_same_route(holder, description))
        return {.position = find_free_position(), .replaces = position};
    return {.action = placement::FURTHER_PATH, .position = position};
}

placement place_behind_expander(const PALDeviceDesc& description)
{
    u32 known = NO_DEVICE;
    if ((!PALMGR.discovery_complete() || PALMGR.zoning()) && PAL_API_MatchDevice(description, known) == MATCH_PRESENT)
        return place_at(known, 0, description);

    if (PALMGR.discovery_complete()) {
        const PALDeviceExt& parent = pal_extension(description.parent);
        for (u32 phy = 0; phy < MAX_DEVICE_PHYS; phy++) {
            if (description.parent_phys.has(phy) && parent.persistent_index[phy] < PALMGR.table_size)
                return place_at(parent.persistent_index[phy], DEV_FLAG_PERSISTENT, description);
        }
    }
    return {.position = find_free_position()};
}

placement place_end_device(const PALDeviceDesc& description)
{
    placement place;
    if (description.hops == 1) {
        place = place_direct_attached(description);
        place.flags |= DEV_FLAG_DIRECT;
    } else if (description.parent <= LAST_MGMT_DEVICE) {
        place = place_behind_expander(description);
        if (pal_device(description.parent).DevFlags & DEV_FLAG_ONBOARD)
            place.flags |= DEV_FLAG_BEHIND_ONBOARD;
    } else {
        place.position = find_free_position();
    }
    place.flags |= DEV_FLAG_TARGET;

    if (place.action == placement::NEW_ENTRY && PALMGR.discovery_complete()) {
        if (place.position >= min(PALMGR.lowest_mgmt_device, PALMGR.table_size))
            place.position = NO_DEVICE;
        else
            PALMGR.highest_end_device = max(PALMGR.highest_end_device, static_cast<u16>(place.position));
    }
    return place;
}

placement place_device(const PALDeviceDesc& description)
{
    switch (description.DevType) {
    case DEV_SGPIO:
        return {.position = SGPIO_DEVICE};
    case DEV_EXPANDER:
    case DEV_SES:
        return place_management_device(description);
    default:
        return place_end_device(description);
    }
}

void describe_expander(u32 position, const PALDeviceDesc& description)
{
    PALDeviceInfo& expander = pal_device(position);
    PALDeviceExt& extension = pal_extension(position);
    extension = {};
    for (u32 phy = 0; phy < MAX_DEVICE_PHYS; phy++) {
        bool disabled = phy < expander.phy_count && description.phy_role[phy] == PHY_ROLE_BAY &&
                        description.link_rate[phy] == PHY_RATE_DISABLED;
        extension.phy_role[phy] = disabled ? u8{PHY_ROLE_DISABLED} : description.phy_role[phy];
        extension.persistent_index[phy] = LINK_TO_NOTHING;
        expander.link_rate[phy] = description.link_rate[phy];
        expander.phy_to_index[phy] = LINK_TO_NOTHING;
    }
    bool id_is_near_address = description.enclosure_id >> 8 == description.sas_address >> 8;
    extension.box_id = id_is_near_address ? description.enclosure_id
                                          : PAL_API_GenerateBoxID(description.sas_address, expander.phy_count);
}

void fill_entry(const placement& place, const PALDeviceDesc& description)
{
    PALDeviceInfo& device = pal_device(place.position);
    if (!device.present)
        PALMGR.device_count++;
    device = {};
    device.present = true;
    device.DevFlags = place.flags | (description.flags & (DEV_FLAG_SWITCH | DEV_FLAG_UNSUPPORTED_UPSTREAM));
    device.external = PAL_API_IsDeviceExternal(description);
    device.DevType = description.DevType;
    device.phy_count = min<u16>(description.phy_count, MAX_DEVICE_PHYS);
    device.peripheral_type = description.peripheral_type;
    vmk_Memcpy(device.identity, description.identity, sizeof(device.identity));
    if (device.is_expander())
        describe_expander(place.position, description);

    if (place.replaces != NO_DEVICE) {
        device.is_replacement = true;
        device.persistent_index = static_cast<u16>(place.replaces);
        pal_device(place.replaces).DevFlags |= DEV_FLAG_SUPERSEDED;
        pal_device(place.replaces).temporary_index = static_cast<u16>(place.position);
    }
    PAL_MGR_AddDevicePath(place.position, description);
    device.time_added = OS_time_get();
    device.update_stamp = ++PALDevUpdateCntr;
}

void free_entry(PALDeviceInfo& device, on_removal identity)
{
    device.present = false;
    PALMGR.device_count--;
    if (identity == on_removal::FORGET_IDENTITY) {
        device.DevType = DEV_FORGOTTEN;
        for (device_path& path : device.Path)
            path.sas_address = 0;
    }
    // No handle leads to it any more, so nothing else could end its freeze.
    if ((device.DevState & DEV_STATE_FROZEN) && PALMGR.frozen_devices > 0)
        PALMGR.frozen_devices--;
    device.DevState &= ~DEV_STATE_FROZEN;
}

} // namespace

void PAL_MGR_Init(const pal_manager_parameters& parameters)
{
    PALMGR.table_size = parameters.table_size;
    PALMGR.max_direct_attached = parameters.max_direct_attached;
    PALMGR.PALRootCount = parameters.adapter_count;
    PALMGR.lowest_mgmt_device = LAST_MGMT_DEVICE;
    PALMGR.next_box_index = FIRST_COUNTED_BOX;
    PALMGR.frozen_devices = 0;
    PALMGR.next_expander_position = parameters.max_direct_attached;
    PALMGR.highest_end_device = max<u16>(parameters.max_direct_attached, 1) - 1;

    if (PALMGR.init_count == 0) {
        allocate_extensions(parameters);
        pal_event_ring_init();
    } else {
        forget_devices();
    }
    PALMGR.init_count++;
}

u32 PAL_MGR_AddDevice(PALDeviceDesc& description)
{
    if (description.DevType == DEV_SELF)
        return NO_DEVICE;
    find_parent(description);

    placement place = place_device(description);
    if (place.position == NO_DEVICE) {
        UART_Print("Dev Tbl OverFlow: New Device(dev_type=0x%X) dropped!\n", description.DevType);
        note_dropped_device();
    } else if (place.action == placement::NEW_ENTRY) {
        fill_entry(place, description);
    } else if (place.action == placement::FURTHER_PATH) {
        PAL_MGR_AddDevicePath(place.position, description);
    } else {
        pal_device(place.position).active().handle = description.handle;
        pal_device(place.position).active().backend = description.backend;
    }
    return place.position;
}

void note_dropped_device()
{
    PALMGR.dropped_devices++;
    PALMGR.set_flags(MGR_TABLE_OVERFLOW);
}

u8 PAL_MGR_AddDevicePath(u32 position, const PALDeviceDesc& description)
{
    PALDeviceInfo& device = pal_device(position);
    auto path = static_cast<u8>(std::countr_one(device.PathsPresent));
    if (path >= MAX_PATHS) {
        PALMGR.set_flags(MGR_TOO_MANY_PATHS);
        return NO_PATH;
    }
    PAL_MGR_ImportDevPathInfo(position, description, path);
    device.PathsPresent |= bit(path);
    device.PathsFailed &= ~bit(path);
    device.path_count++;

    PAL_API_UpdateEndDevLinkRate(position);
    PAL_API_UpdateParentPhyToIndex(position, path);
    if (!(device.DevFlags & DEV_FLAG_SUPERSEDED))
        PAL_API_UpdateDevPhyToIndex(device, path);
    device.Path[path].parent_frozen = false;
    device.Path[path].connector = PAL_API_GetDevicePort(position, path);
    if (device.is_expander() && PALMGR.discovery_complete() && device.path_count <= 1)
        PAL_API_AssignPhyToIndex(position);
    PAL_API_SetDeviceActivePath(position);
    return path;
}

void PAL_MGR_ImportDevPathInfo(u32 position, const PALDeviceDesc& description, u32 path)
{
    device_path& to = pal_device(position).Path[path];
    to.CtlrPhyMap = PAL_API_GetDevCtlrPhyMap(description);
    to.hops = description.hops;
    to.sas_address = description.sas_address;
    to.PALRootPtr = description.PALRootPtr;
    to.adapter = description.PALRootPtr->adapter;
    to.own_phys = description.own_phys;
    to.parent_phys = description.parent_phys;
    to.parent_handle = description.parent_handle;
    to.parent = description.parent;
    to.parent_path = description.parent_path;
    to.parent_phy_attribute = description.parent_phy_attribute;
    to.handle = description.handle;
    to.backend = description.backend;
    set_raid_accel_io_path_handle_changed(position);
}

void PAL_MGR_RemoveDevice(u32 position, u32 path, on_removal identity)
{
    PALDeviceInfo& device = pal_device(position);
    if (!device.present)
        return;
    for (u8 removed : set_bits(device.PathsPresent & selected_paths(path))) {
        device.PathsPresent &= ~bit(removed);
        device.PathsFailed |= bit(removed);
        device.path_count--;
        if (device.DevFlags & DEV_FLAG_SUPERSEDED)
            PAL_API_UpdateParentPhyToIndex(position, removed);
    }
    if (device.path_count == 0) {
        free_entry(device, identity);
        return;
    }
    PAL_API_SetDeviceActivePath(position);
    if (device.DevState & DEV_STATE_FROZEN)
        PAL_API_DeviceForceIoUnfreeze(device.active().adapter, device.active().handle);
}
