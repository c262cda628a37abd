// Keeps the device table and the mid-layer's devices in step with what the firmware reports.
#include "qx_tav/device_table.h"

#include "platform/string.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/heap_block.h"
#include "qx_tav/own_commands.h"
#include "util/bits.h"

namespace {

constexpr u32 ASSIGNABLE_TARGETS = 21;

device_list qxsrahci_scsi[MAX_CONTROLLERS];

// What the mid-layer has yet to hear.
struct table_changes {
    device_list removed;
    device_list added;
};

bool same_address(const ciss_lun_address& a, const ciss_lun_address& b)
{
    return vmk_Memcmp(&a, &b, sizeof(a)) == 0;
}

bool is_controller(const device_entry& entry)
{
    return same_address(entry.scsi3addr, CONTROLLER_LUN);
}

const device_entry* find_address(const device_list& list, const ciss_lun_address& address)
{
    for (const device_entry& entry : list) {
        if (same_address(entry.scsi3addr, address))
            return &entry;
    }
    return nullptr;
}

void erase(device_list& list, const device_entry& entry)
{
    list.count--;
    for (auto at = static_cast<u32>(&entry - list.entries); at < list.count; at++)
        list.entries[at] = list.entries[at + 1];
}

u32 lowest_free_target(const device_list& table)
{
    u32 used = 0;
    for (const device_entry& entry : table)
        used |= bit(entry.location.target);
    return std::countr_one(used);
}

scsi_location location_for(const ciss_lun_address& address)
{
    if (same_address(address, CONTROLLER_LUN))
        return {};
    const auto* a = reinterpret_cast<const u8*>(&address);
    scsi_location location{.target = static_cast<u32>((address.mode & LUN_BUS_MASK) << 8 | address.target),
                           .lun = address.unit};
    QxDebugPrint(0, "Set T%d:L%d on scsi3addr 0x%02x%02x%02x%02x %02x%02x%02x%02x\n", location.target, location.lun,
                 a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    if (is_directly_addressed(address)) {
        location.target++;
        QxDebugPrint(0, "Change optical device to T%d:L%d on scsi3addr 0x%02x%02x%02x%02x %02x%02x%02x%02x\n",
                     location.target, location.lun, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    return location;
}

bool qxsrahci_scsi_add_entry(ctlr_info& h, int host_number, device_entry entry, table_changes& changes)
{
    device_list& table = devices_of(h);
    if (table.count == MAX_SCSI_DEVICES) {
        printk("qxtav%d: Too many devices, some will be inaccessible. (%d)\n", h.ctlr, table.count);
        return false;
    }
    const u32 free_target = lowest_free_target(table);
    if (free_target >= ASSIGNABLE_TARGETS) {
        printk("qxtav%d: find_bus_target_lun failed\n", h.ctlr);
        return false;
    }
    QxDebugPrint(0, "%d Setting bus to 0\n", free_target);

    entry.location = location_for(entry.scsi3addr);
    const char* type = device_type_name(entry.devtype);
    const auto* a = reinterpret_cast<const u8*>(&entry.scsi3addr);
    printk("qxtav%d  Adding %s device. [%02x%02x%02x%02x%02x%02x%02x%02x]\n", h.ctlr, type, a[0], a[1], a[2], a[3],
           a[4], a[5], a[6], a[7]);
    table.append(entry);
    changes.added.append(entry);
    const auto [bus, target, lun] = entry.location;
    if (host_number != NO_SCSI_HOST)
        printk("qxtav%d: %s device added (b%dt%dl%d).\n", h.ctlr, type, bus, target, lun);
    return true;
}

void print_removed(const ctlr_info& h, const char* type, const ciss_lun_address& address)
{
    const auto* a = reinterpret_cast<const u8*>(&address);
    printk("qxtav%d  %s device removed [%02x%02x%02x%02x%02x%02x%02x%02x]\n", h.ctlr, type, a[0], a[1], a[2], a[3],
           a[4], a[5], a[6], a[7]);
}

// A device whose type has changed leaves the table too, and comes back as a new one.
void drop_stale_entries(ctlr_info& h, int host_number, const device_list& found, table_changes& changes)
{
    device_list& table = devices_of(h);
    for (u32 at = 0; at < table.count;) {
        const device_entry& old = table.entries[at];
        const device_entry* now = find_address(found, old.scsi3addr);
        if (now && now->devtype == old.devtype) {
            at++;
            continue;
        }
        const char* type = device_type_name(old.devtype);
        if (now)
            printk("qxtav%d: %s device changed.\n", h.ctlr, type);
        else
            print_removed(h, type, old.scsi3addr);
        const auto [bus, target, lun] = old.location;
        printk("qxtav%d %s setting device b%dt%dl%d for removal.\n", h.ctlr, type, bus, target, lun);
        changes.removed.append(old);
        erase(table, old);
        if (now && !qxsrahci_scsi_add_entry(h, host_number, *now, changes))
            QXTAV_BUG();
    }
}

void add_new_entries(ctlr_info& h, int host_number, const device_list& found, table_changes& changes)
{
    for (const device_entry& device : found) {
        if (const device_entry* known = find_address(devices_of(h), device.scsi3addr)) {
            if (known->devtype != device.devtype)
                printk("qxtav%d: unexpected device type change.\n", h.ctlr);
        } else if (!qxsrahci_scsi_add_entry(h, host_number, device, changes)) {
            printk("qxtav: Error adding scsi entry\n");
            return;
        }
    }
}

// Volume 0 takes the address from the controller. The controller's device goes first, or the mid-layer would keep it
// there and never look at the volume.
void hand_over_to_volume(const device_list& table, table_changes& changes)
{
    const device_entry* controller = find_address(table, CONTROLLER_LUN);
    if (!controller || find_address(changes.added, CONTROLLER_LUN) || find_entry(changes.removed, controller->location))
        return;
    for (const device_entry& added : changes.added) {
        if (added.location == controller->location) {
            changes.removed.append(*controller);
            return;
        }
    }
}

// Removing volume 0 takes away the device at the address that it shared with the controller.
void bring_back_controller(const device_list& table, table_changes& changes)
{
    const device_entry* controller = find_address(table, CONTROLLER_LUN);
    if (controller && find_entry(changes.removed, controller->location) &&
        !find_entry(changes.added, controller->location))
        changes.added.append(*controller);
}

void announce_removal(ctlr_info& h, const device_entry& entry)
{
    const auto [bus, target, lun] = entry.location;
    QxDebugPrint(0,
                 "adjust_qxsrahci_scsi_table: calling scsi_device_lookup shost[%p] bus[%02x target[%02x] lun[%02x]\n",
                 h.scsi_host, bus, target, lun);
    if (scsi_device* device = scsi_device_lookup(h.scsi_host, bus, target, lun)) {
        scsi_remove_device(device);
        scsi_device_put(device);
    } else {
        printk("qxtav%d did not find device b%dt%dl%d for removal.\n", h.ctlr, bus, target, lun);
    }
}

void announce_addition(ctlr_info& h, const device_entry& entry)
{
    const auto [bus, target, lun] = entry.location;
    QxDebugPrint(0, "%s: calling scsi_add_device\n", "adjust_qxsrahci_scsi_table");
    const int error = scsi_add_device(h.scsi_host, bus, target, lun);
    QxDebugPrint(0, "%s: after calling scsi_add_device rc[%d]\n", "adjust_qxsrahci_scsi_table", error);
    if (error != 0) {
        printk("qxtav%d: scsi_add_device of b%dt%dl%d failed.\n", h.ctlr, bus, target, lun);
        spin_guard guard(h.lock);
        if (const device_entry* refused = find_address(devices_of(h), entry.scsi3addr))
            erase(devices_of(h), *refused);
        return;
    }

    scsi_device* device = scsi_device_lookup(h.scsi_host, bus, target, lun);
    QxDebugPrint(0, "qxtav%d: shost[%p] looked up sdev[%p] b%dt%dl%d\n", h.ctlr, h.scsi_host, device, bus, target, lun);
    if (device) {
        if (device->type == TYPE_OPTICAL)
            scsi_adjust_queue_depth(device, false, 1);
        else
            QxDebugPrint(0, "qxtavSetting logical parameters\n");
        scsi_device_put(device);
    }
    printk("qxtav%d: shost[%p] added b%dt%dl%d\n", h.ctlr, h.scsi_host, bus, target, lun);
}

void announce(ctlr_info& h, const table_changes& changes)
{
    for (const device_entry& entry : changes.removed) {
        if (h.scsi_host)
            announce_removal(h, entry);
    }
    for (const device_entry& entry : changes.added) {
        if (h.scsi_host)
            announce_addition(h, entry);
        else
            printk("qxtav:Adding drive with no scsi host!\n");
    }
}

} // namespace

const char* device_type_name(u8 type)
{
    return type < count_of(scsi_device_types) ? scsi_device_types[type] : "Unknown";
}

device_list& devices_of(const ctlr_info& h)
{
    return qxsrahci_scsi[h.ctlr];
}

const device_entry* find_entry(const device_list& table, scsi_location location)
{
    const device_entry* controller = nullptr;
    for (const device_entry& entry : table) {
        if (entry.location != location)
            continue;
        if (!is_controller(entry))
            return &entry;
        controller = &entry;
    }
    return controller;
}

std::optional<device_entry> entry_of(const scsi_device& device)
{
    ctlr_info& h = *controller_of(*device.host);
    spin_guard guard(h.lock);
    const device_entry* entry = find_entry(devices_of(h), location_of(device));
    return entry ? std::optional(*entry) : std::nullopt;
}

void adjust_qxsrahci_scsi_table(ctlr_info& h, int host_number, const device_list& found)
{
    heap_block<table_changes> changes;
    if (!changes) {
        printk("qxtav%d: Out of memory in adjust_qxsrahci_scsi_table.\n", h.ctlr);
        return;
    }
    {
        spin_guard guard(h.lock);
        drop_stale_entries(h, host_number, found, *changes);
        add_new_entries(h, host_number, found, *changes);
        hand_over_to_volume(devices_of(h), *changes);
        bring_back_controller(devices_of(h), *changes);
    }
    const bool changed = changes->removed.count > 0 || changes->added.count > 0;
    if (changed && host_number != NO_SCSI_HOST)
        announce(h, *changes);
    else
        printk("qxtav%d:%sdevice changes detected.\n", h.ctlr, changed ? " " : " No ");
}

scsi_device* qxtav_find_scsi_device(ctlr_info& h)
{
    scsi_location location;
    {
        spin_guard guard(h.lock);
        const device_entry* controller = find_address(devices_of(h), CONTROLLER_LUN);
        if (!controller) {
            printk("<7>%s: could not find controller\n", __func__);
            return nullptr;
        }
        location = controller->location;
    }
    return scsi_device_lookup(h.scsi_host, location.bus, location.target, location.lun);
}

int qxtav_slave_alloc(scsi_device* device)
{
    if (const std::optional<device_entry> entry = entry_of(*device); entry && entry->devtype == TYPE_OPTICAL) {
        printk("qxtav: setting ODD queue depth to 1\n");
        scsi_adjust_queue_depth(device, false, 1);
    }
    return 0;
}

void qxtav_slave_destroy(scsi_device*) {}
