#include "pal/phys.h"

#include "core/reset_recovery.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/event.h"
#include "pal/freeze.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "platform/cpu.h"

namespace {

constexpr u32 SAS_DRIVE_PORTS = 2;
constexpr u32 PENDING_RESET_WAIT_TICKS = 3 * TICKS_PER_SECOND;
constexpr u32 PHY_CHANGE_WAIT_TICKS = 10 * TICKS_PER_SECOND;

u32 controller_phy(u8 adapter, u32 phy)
{
    return adapter * PHYS_PER_ADAPTER + phy;
}

// Null when the phy that the path enters by is not known.
const u8* upstream_rate(const device_path& path)
{
    if (path.hops == 1) {
        u32 phy = std::countr_zero(path.CtlrPhyMap);
        return phy < PALMGR.phy_count ? &PALMGR.link_rate[phy] : nullptr;
    }
    u32 phy = path.parent_phys.lowest();
    return path.parent < NO_DEVICE && phy < MAX_DEVICE_PHYS ? &pal_device(path.parent).link_rate[phy] : nullptr;
}

void store_connector(u32 expander, const expander_phy_status& status)
{
    constexpr u8 BAY_UNCHANGED = 255;

    PALDeviceExt& extension = pal_extension(expander);
    phy_connector connector = status.connector;
    if (pal_device(expander).DevFlags & DEV_FLAG_SWITCH)
        extension.connector_name[status.phy] = status.connector_name;
    else if (connector.type != CONNECTOR_TYPE_DRIVE_BAY)
        connector.bay = 0;
    else if (connector.bay == 0)
        connector.bay = connector.element_index;
    else if (connector.bay == BAY_UNCHANGED)
        connector.bay = extension.connector[status.phy].bay;
    extension.connector[status.phy] = connector;
}

bool has_link_to(const PALDeviceInfo& expander, u32 position)
{
    for (u32 phy = 0; phy < expander.phy_count; phy++) {
        if (expander.phy_to_index[phy] == position && is_link_up(expander.link_rate[phy]))
            return true;
    }
    return false;
}

void pass_link_change_on(const PALDeviceInfo& expander, u32 phy)
{
    u32 position = expander.phy_to_index[phy];
    if (position >= NO_DEVICE)
        return;
    PALDeviceInfo& device = pal_device(position);
    if (is_link_up(expander.link_rate[phy])) {
        device.extDevState &= ~DEV_FROZEN_BY_LINK;
        PAL_API_CompleteDeviceTaskMgmt(device.active().adapter, device.active().handle, TM_UNFREEZE);
    } else if (!device.is_management() && !has_link_to(expander, position)) {
        PAL_API_DeviceForceIoFreeze(device.active().adapter, device.active().handle, DEV_FROZEN_BY_LINK);
    }
}

void vacate_phy(u32 expander, u8 phy)
{
    u8& role = pal_extension(expander).phy_role[phy];
    u8& rate = pal_device(expander).link_rate[phy];
    bool link_lost = role != PHY_ROLE_VACANT && is_link_up(rate);
    role = PHY_ROLE_VACANT;
    rate = PHY_RATE_UNKNOWN;
    if (link_lost)
        PAL_API_ForwardPhyEvent(expander, phy, PHY_EVENT_LINK_LOST);
}

void update_phy(u32 expander, const expander_phy_status& status)
{
    u8 old_rate = pal_device(expander).link_rate[status.phy];
    bool up = is_link_up(status.link_rate);
    bool changed = up != is_link_up(old_rate);

    pal_extension(expander).phy_role[status.phy] = status.role;
    store_connector(expander, status);
    pal_device(expander).link_rate[status.phy] = status.link_rate;
    if (changed && up)
        pal_extension(expander).changed_phys.set(status.phy);
    if (changed)
        pass_link_change_on(pal_device(expander), status.phy);

    if (!(status.role & (PHY_ROLE_IN | PHY_ROLE_OUT)))
        return;
    if (changed)
        PAL_API_ForwardPhyEvent(expander, status.phy, up ? PHY_EVENT_LINK_UP : PHY_EVENT_LINK_LOST);
    else if (up && status.link_rate != old_rate)
        sob_alert("D%03u phy %02u speed shift. prev=0x%X, new=0x%X\n", expander, status.phy, old_rate,
                  status.link_rate);
}

bool holds_drive(u32 position)
{
    return position < NO_DEVICE && pal_device(position).present && pal_device(position).is_sas_or_sata();
}

// To the drive, a change of its phy is a reset.
void hold_for_phy_change(u32 position)
{
    section_guard guard;
    if (!holds_drive(position) || (pal_device(position).DevState & DEV_STATE_OUT_OF_SERVICE))
        return;
    PALDeviceInfo& drive = pal_device(position);
    for (u32 tick = 0; tick < PENDING_RESET_WAIT_TICKS && (drive.DevState & DEV_STATE_RESET_PENDING); tick++) {
        section_pause may_sleep;
        OS_sleep(1);
    }
    drive.DevState &= ~DEV_STATE_TIMEOUT_RECOVERY;
    begin_timed_reset(position);
}

u32 send_phy_change(PALRoot& root, const phy_control& control)
{
    section_guard marking;
    root.phys_changing |= control.phys;
    marking.leave();
    return root.ops.SetAdapterPhy(root.adapter, control);
}

PALRoot* root_that_switches_phys(u8 adapter)
{
    PALRoot* root = pal_root(adapter);
    return root != nullptr && root->ops.SetAdapterPhy != nullptr ? root : nullptr;
}

} // namespace

void PAL_API_UpdateDevPhyToIndex(PALDeviceInfo& device, u32 path)
{
    u32 phys = device.DevType == DEV_SAS ? SAS_DRIVE_PORTS : device.phy_count;
    for (u8 number : set_bits(selected_paths(path))) {
        const device_path& way = device.Path[number];
        for (u32 phy = 0; phy < phys; phy++) {
            if (!way.own_phys.has(phy))
                continue;
            if (!device.has_path(number))
                device.phy_to_index[phy] = LINK_TO_NOTHING;
            else if (way.hops == 1)
                device.phy_to_index[phy] = LINK_TO_CONTROLLER;
            else if (way.parent < NO_DEVICE)
                device.phy_to_index[phy] = way.parent;
        }
    }
}

void PAL_API_UpdateParentPhyToIndex(u32 position, u32 path)
{
    const PALDeviceInfo& device = pal_device(position);
    for (u8 number : set_bits(selected_paths(path))) {
        const device_path& way = device.Path[number];
        if (way.parent > LAST_MGMT_DEVICE || !pal_device(way.parent).is_expander())
            return;
        PALDeviceInfo& parent = pal_device(way.parent);
        bool attached = device.present && device.has_path(number);
        for (u32 phy = 0; phy < parent.phy_count; phy++) {
            if (!way.parent_phys.has(phy))
                continue;
            parent.phy_to_index[phy] = attached ? static_cast<u16>(position) : LINK_TO_NOTHING;
            if (attached)
                pal_extension(way.parent).persistent_index[phy] = static_cast<u16>(position);
        }
    }
}

void PAL_API_UpdateChildPhyToIndex(u32 old_position, u32 new_position, u32 path)
{
    const PALDeviceInfo& expander = pal_device(new_position);
    if (!expander.is_expander())
        return;
    for (u32 phy = 0; phy < expander.phy_count; phy++) {
        if (expander.phy_to_index[phy] >= NO_DEVICE)
            continue;
        PALDeviceInfo& child = pal_device(expander.phy_to_index[phy]);
        for (u8 number : set_bits(child.present ? child.PathsPresent : 0)) {
            device_path& way = child.Path[number];
            if (way.parent == old_position && expander.Path[path].hops < way.hops) {
                way.parent = static_cast<u16>(new_position);
                PAL_API_UpdateDevPhyToIndex(child, number);
            }
        }
    }
}

void PAL_API_UpdateEndDevLinkRate(u32 position)
{
    PALDeviceInfo& device = pal_device(position);
    if (!device.is_sas_or_sata() && device.DevType != DEV_SES)
        return;
    for (u8 number : set_bits(device.PathsPresent)) {
        u32 port = device.Path[number].own_phys.lowest();
        const u8* rate = upstream_rate(device.Path[number]);
        if (port <= PORT_B && rate != nullptr)
            device.link_rate[port] = *rate;
    }
}

void PAL_API_UpdateExpanderPhyStatus(u8 adapter, u64 handle, const expander_phy_status& status)
{
    section_guard guard;
    u32 expander = PAL_API_DevHandleToIndex(handle, adapter);
    if (expander > LAST_MGMT_DEVICE || !pal_device(expander).is_expander() ||
        status.phy >= pal_device(expander).phy_count)
        return;
    if (status.report == PHY_REPORT_VACATED)
        vacate_phy(expander, status.phy);
    else if (status.report == PHY_REPORT_UPDATE)
        update_phy(expander, status);
}

void PAL_API_UpdateAdapterPhyStatus(u8 adapter, u8 phy, u8 link_rate)
{
    u32 number = controller_phy(adapter, phy);
    if (adapter >= PALMGR.PALRootCount || number >= count_of(PALMGR.link_rate))
        return;
    PALMGR.link_rate[number] = link_rate;
    if (is_link_up(link_rate)) {
        PALMGR.active_phys |= bit(number);
        pal_root(adapter)->phys_come_up |= bit(number);
    } else {
        PALMGR.active_phys &= ~bit(number);
    }
    PAL_API_UpdateEndDevLinkRate(number);
}

void PAL_API_ForwardPhyEvent(u32 position, u8 phy, u8 code)
{
    const device_path& path = pal_device(position).active();
    PAL_MGR_SetEvent({.type = PAL_EVENT_PHY,
                      .adapter = path.adapter,
                      .handle = path.handle,
                      .phy = phy,
                      .phy_code = static_cast<phy_event_code>(code)});
}

u32 PAL_API_SetAdapterPhy(u8 adapter, const phy_control& control)
{
    PALRoot* root = root_that_switches_phys(adapter);
    if (root == nullptr)
        return PAL_UNSUPPORTED;
    if (root->phys_changing & control.phys)
        return PAL_BUSY;
    for (u32 phy : set_bits(PALMGR.discovery_complete() ? control.phys : 0))
        hold_for_phy_change(controller_phy(adapter, phy));
    send_phy_change(*root, control);
    return PAL_OK;
}

void PAL_API_SetAdapterPhyState(u8 adapter, u8 phy, bool done)
{
    if (adapter >= PALMGR.PALRootCount || phy >= PHYS_PER_ADAPTER)
        return;
    section_guard guard;
    u32 position = controller_phy(adapter, phy);
    if (done && PALMGR.discovery_complete() && holds_drive(position)) {
        PALDeviceInfo& drive = pal_device(position);
        PAL_API_UpdateEndDevLinkRate(position);
        if (drive.DevState & DEV_STATE_RESET_PENDING) {
            drive.DevState &= ~DEV_STATE_RESET_PENDING;
            drive.reset_retries = 0;
            restart_device(position);
        }
    }
    pal_root(adapter)->phys_changing &= ~bit(phy);
}

u32 PAL_API_WaitForPhyChangesToComplete()
{
    for (u32 tick = 0; atomic_read(&pal_root(0)->phys_changing) != 0; tick++) {
        if (tick == PHY_CHANGE_WAIT_TICKS) {
            sob_error("SetAdapterPhy timed out\n");
            return PAL_FAILED;
        }
        OS_sleep(1);
    }
    return PAL_OK;
}

u32 PAL_API_DisableCtrlPhys(u8 adapter)
{
    PALRoot* root = root_that_switches_phys(adapter);
    if (root == nullptr)
        return PAL_UNSUPPORTED;
    return send_phy_change(*root, {bit(PALMGR.phy_count) - 1, PHY_TURN_OFF}) == PAL_FAILED ? PAL_FAILED : PAL_OK;
}
