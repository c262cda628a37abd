#include "encl/cabling.h"

#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "hw/board.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "parse/event.h"

namespace {

constexpr u32 MAX_CHAIN_STEPS = 21;
constexpr u8 FIRST_EXTERNAL_BOX = 2;
constexpr u32 FAULT_QUIET_TICKS = 600 * TICKS_PER_SECOND;

enum cabling_fault : u8 {
    FAULT_BOX_MIX = 1,
    FAULT_PORT_LOOP = 2,
    FAULT_MANAGEMENT_PATH = 4,
};

// The tick at which each fault last went away; 0 for never.
u32 last_rcc_box_mix_clear;
u32 last_rcc_mp_to_ctlr_clear;
u32 last_rcc_port_loop_clear;
u8 last_rcc_mp_to_ctlr_status;

u32 find_switch()
{
    for (u32 position : management_positions()) {
        if (pal_device(position).is_expander() && (pal_device(position).DevFlags & DEV_FLAG_SWITCH))
            return position;
    }
    return NO_DEVICE;
}

// The last device before a switch on the way to the controller, or NO_DEVICE.
u32 device_below_switch(u32 device)
{
    if (pal_device(device).active().parent >= SGPIO_DEVICE)
        return NO_DEVICE;
    for (u32 step = 0; step < MAX_DRIVES; step++) {
        u32 parent = pal_device(device).active().parent;
        if (parent >= SGPIO_DEVICE || (pal_device(parent).DevFlags & DEV_FLAG_SWITCH))
            return device;
        device = parent;
    }
    return NO_DEVICE;
}

bool is_box_expander(u32 position)
{
    return position < NO_DEVICE && pal_device(position).is_expander() &&
           !(pal_device(position).DevFlags & (DEV_FLAG_ONBOARD | DEV_FLAG_SWITCH));
}

u8 box_that_lists(u32 expander)
{
    for (u8 index = 0; index < MAX_BOXES; index++) {
        for (u16 listed : sas_enclosure[index].expander_index) {
            if (listed == expander)
                return index;
        }
        if (sas_enclosure[index].iom_failed_map != 0 && get_io_module_index_of_exp(index, expander) != NO_IO_MODULE)
            return index;
    }
    return NO_BOX;
}

u8 path_by_connector(const PALDeviceInfo& device, u8 connector)
{
    for (u8 path : set_bits(device.PathsPresent)) {
        if (device.Path[path].connector == connector)
            return path;
    }
    return device.active_path;
}

u16 port_of_path(u32 device, u32 path)
{
    return connector_name(pal_device(device).external, pal_device(device).Path[path].connector, UNKNOWN_PORT);
}

u16 blade_port_of(u32 device, u8 path, const enclosure& box)
{
    const device_path& way = pal_device(device).Path[path];
    if (drive_params[device].drive_present)
        return way.parent < NO_DEVICE ? GetSSPortID(way.parent, way.connector) : port_of_path(device, path);
    if (box.active_iom == NO_IO_MODULE)
        return box.port_id;
    u32 expander = box.io_module[box.active_iom].exp_index[0];
    return GetSSPortID(expander, pal_device(expander).active().connector);
}

// Answers whether the box has moved.
bool refresh_port(enclosure& box)
{
    bool managed = box.protocol != BOX_UNMANAGED && box.active_iom != NO_IO_MODULE &&
                   drive_params[box.active_sep].non_disk_device_present;
    u32 reference = managed ? box.io_module[box.active_iom].sep_expander : box.expander_index[0];
    if (reference > LAST_MGMT_DEVICE || !pal_device(reference).is_expander())
        return false;

    const device_path& path = pal_device(reference).active();
    u16 port = connector_name(box.external, path.connector, 0);
    if (port != 0 && box.external && board_is_blade_mezz())
        port = GetSSPortID(reference, path.connector);
    bool moved = port != box.port_id || path.hops != box.num_hops;
    box.port_id = port;
    box.num_hops = path.hops;
    return moved;
}

// Both answer the map of the boxes whose displays are out of date.
u32 number_boxes_by_index()
{
    u32 numbered = 0;
    for (u8 index = FIRST_EXTERNAL_BOX; index < MAX_BOXES; index++) {
        enclosure& box = sas_enclosure[index];
        if (!box.in_use)
            continue;
        box.box_on_port = 1;
        for (u8 earlier : set_bits(numbered))
            box.box_on_port += sas_enclosure[earlier].port_id == box.port_id;
        numbered |= bit(index);
    }
    return numbered;
}

u32 number_boxes_by_chain()
{
    u32 changed = 0;
    for (u8 index = 0; index < MAX_BOXES; index++) {
        enclosure& box = sas_enclosure[index];
        if (!box.in_use || box.protocol == BOX_SGPIO || box.protocol == BOX_I2C)
            continue;
        // A box without management has no processor to start from.
        u8 number = get_box_on_port(box.protocol == BOX_SES ? box.active_sep : box.expander_index[0], ACTIVE_PATH);
        if (number != box.box_on_port && box.external)
            changed |= bit(index);
        box.box_on_port = number;
    }
    return changed;
}

u32 connectors_of(u32 position)
{
    u32 connectors = 0;
    if (position <= LAST_MGMT_DEVICE && pal_device(position).present) {
        for (u8 path : set_bits(pal_device(position).PathsPresent))
            connectors |= bit(pal_device(position).Path[path].connector);
    }
    return connectors;
}

u8 mark_box_with_shared_connector()
{
    u8 found = NO_BOX;
    for (u8 index = 0; index < MAX_BOXES; index++) {
        enclosure& box = sas_enclosure[index];
        box.flags &= ~BOX_MODULES_SHARE_CONNECTOR;
        if (found == NO_BOX && box.in_use && box.num_iom == IO_MODULES &&
            (connectors_of(box.io_module[0].sep_expander) & connectors_of(box.io_module[1].sep_expander))) {
            box.flags |= BOX_MODULES_SHARE_CONNECTOR;
            found = index;
        }
    }
    return found;
}

bool has_port_loop()
{
    for (u32 position : management_positions()) {
        const PALDeviceInfo& device = pal_device(position);
        if (!device.present || !device.is_expander() || !(device.DevFlags & DEV_FLAG_ONBOARD))
            continue;
        u32 direct_paths = 0;
        for (u8 path : set_bits(device.PathsPresent))
            direct_paths += device.Path[path].hops == 1;
        if (direct_paths > 1)
            return true;
    }
    return false;
}

// Keeps a fault's history, and answers whether it is to be logged. One that comes and goes is logged seldom.
bool is_news(bool found, u8& state, u8 present_bit, u32& cleared_at)
{
    section_guard guard;
    // The manager's flags are among them, which others change without the section: the change is indivisible.
    const u8 before = found ? __atomic_fetch_or(&state, present_bit, __ATOMIC_RELAXED)
                            : __atomic_fetch_and(&state, static_cast<u8>(~present_bit), __ATOMIC_RELAXED);
    bool was_present = before & present_bit;
    if (was_present && !found)
        cleared_at = OS_time_get();
    return found && (cleared_at == 0 || (!was_present && OS_time_get() - cleared_at > FAULT_QUIET_TICKS));
}

bool is_mixed(const box_counts& counts)
{
    return counts.dual_module != 0 && counts.single_module != 0;
}

} // namespace

u16 connector_name(bool external, u32 connector, u16 otherwise)
{
    if (external)
        return connector < PALMGR.external_connector_count ? PALMGR.external_connectors[connector].name : otherwise;
    return connector < PALMGR.internal_connector_count ? PALMGR.internal_connectors[connector].name : otherwise;
}

u16 GetSSPortID(u32 device, u32 connector)
{
    u32 hub = find_switch();
    if (hub == NO_DEVICE)
        return connector_name(pal_device(device).external, connector, UNKNOWN_PORT);

    u32 below = device_below_switch(device);
    u32 phy = below != NO_DEVICE ? pal_device(below).active().parent_phys.lowest() : MAX_DEVICE_PHYS;
    if (phy >= pal_device(hub).phy_count)
        return UNKNOWN_PORT;
    u16 name = pal_extension(hub).connector_name[phy];
    return name != 0 ? name : connector_name(true, connector, UNKNOWN_PORT);
}

u8 get_box_on_port(u32 device, u32 path)
{
    const PALDeviceInfo& start = pal_device(device);
    if (!start.external) {
        u8 index = drive_params[device].box_index;
        if (index >= MAX_BOXES)
            return 0;
        if (sas_enclosure[index].num_expanders == 0)
            return sas_enclosure[index].box_on_port;
    }

    section_guard guard;
    const device_path& way = start.Path[start.path_or_active(path)];
    u32 expander = start.is_expander() ? device : way.parent;
    u8 count = 0;
    u8 last_box = NO_BOX;
    for (u32 step = 0; is_box_expander(expander); step++) {
        if (step == MAX_CHAIN_STEPS) {
            sob_alert("infinite loop detected in get_box_on_port (D%03u p%u)\n", device, start.path_or_active(path));
            return 0;
        }
        u8 box = box_that_lists(expander);
        if (box == NO_BOX)
            return 0;
        count += box != last_box;
        last_box = box;

        u8 upward = path_by_connector(pal_device(expander), way.connector);
        u32 parent = pal_device(expander).Path[upward].parent;
        if (parent == expander) {
            UART_Print("BUG BUG: infinite loop detected in get_box_on_port()!  D%03u path %u parent is itself!!\n",
                       expander, upward);
            return 0;
        }
        expander = parent;
    }
    return count;
}

void get_dev_nobox_portid(u32 device, u32 path, u8& box_on_port, u16& port_id)
{
    box_on_port = 0;
    port_id = UNKNOWN_PORT;
    if (device >= MAX_DRIVES)
        return;
    u8 number = pal_device(device).path_or_active(path);
    u8 index = drive_params[device].box_index;
    if (index >= count_of(sas_enclosure)) {
        port_id = port_of_path(device, number);
        return;
    }
    box_on_port = get_box_on_port(device, number);
    port_id =
        board_is_blade_mezz() ? blade_port_of(device, number, sas_enclosure[index]) : sas_enclosure[index].port_id;
}

void update_box_on_port()
{
    u32 changed = 0;
    for (u8 index = 0; index < MAX_BOXES; index++) {
        enclosure& box = sas_enclosure[index];
        if (box.in_use && box.num_expanders != 0 && refresh_port(box) && box.external)
            changed |= bit(index);
    }
    changed |= board_is_blade_mezz() ? number_boxes_by_index() : number_boxes_by_chain();
    for (u8 index : set_bits(changed))
        update_enclosure_display(index);
}

void update_box_cabling_status()
{
    update_box_on_port();
    enclosure_summary summary = {};
    total_number_of_enclosures(&summary);

    bool mixed = is_mixed(summary.external) || is_mixed(summary.internal);
    if (is_news(mixed, PALMGR.flags, MGR_BOX_MIX_FAULT, last_rcc_box_mix_clear)) {
        u16 port = summary.external.dual_module != 0 ? summary.external_dual_port : summary.internal_dual_port;
        log_event(EVENT_UNSUPPORTED_CABLING, NO_BOX, port, FAULT_BOX_MIX);
    }
    u8 box = mark_box_with_shared_connector();
    if (is_news(box != NO_BOX, last_rcc_mp_to_ctlr_status, FAULT_MANAGEMENT_PATH, last_rcc_mp_to_ctlr_clear))
        log_event(EVENT_UNSUPPORTED_CABLING, box, sas_enclosure[box].port_id, FAULT_MANAGEMENT_PATH);
    if (is_news(has_port_loop(), PALMGR.flags, MGR_PORT_LOOP_FAULT, last_rcc_port_loop_clear))
        log_event(EVENT_UNSUPPORTED_CABLING, NO_BOX, PALMGR.external_connectors[0].name, FAULT_PORT_LOOP);
}
