// Renumbering the whole table after a scan. It works from a copy, and puts every device back where it belongs.
#include "core/drive_params.h"
#include "log/lockup.h"
#include "log/log.h"
#include "pal/boxes.h"
#include "pal/manager.h"
#include "pal/phys.h"
#include "pal/positions.h"
#include "resource/memory_pools.h"

#include <initializer_list>

namespace {

struct saved_device {
    PALDeviceInfo entry;
    PALDeviceExt extension;
    drive_parameters parameters;
    u16 new_position; // NO_DEVICE until it has been put back
};

// Indexed by the old position.
using saved_table = saved_device[NO_DEVICE];

// Copies and clears all positions but the direct-attached ones and the SGPIO device. Those that
// stay get their own number as new_position, so a parent link to them translates to itself; their
// copy stays zeroed, so waits() is false for them.
void take_out(saved_table& table)
{
    for (u16 position = 0; position < NO_DEVICE; position++) {
        bool stays = position < PALMGR.max_direct_attached || position == SGPIO_DEVICE;
        saved_device& saved = table[position];
        saved.new_position = stays ? position : NO_DEVICE;
        if (stays)
            continue;
        saved.entry = pal_device(position);
        saved.extension = pal_extension(position);
        saved.parameters = drive_params[position];
        pal_device(position) = {};
        pal_extension(position) = {};
        // The record of an absent device is left in place, so its position goes on remembering the
        // drive that was there.
        if (saved.entry.present)
            drive_params[position] = {};
    }
}

void put_back(saved_device& saved, u32 position)
{
    // Recorded for follow_parents, which translates old parent numbers through this field. It also
    // ends waits() for the device.
    saved.new_position = static_cast<u16>(position);
    pal_device(position) = saved.entry;
    drive_params[position] = saved.parameters;
    if (saved.entry.is_expander())
        pal_extension(position) = saved.extension;
}

bool waits(const saved_device& saved)
{
    return saved.entry.present && saved.new_position == NO_DEVICE;
}

bool share_enclosure_id(const saved_device& one, const saved_device& other)
{
    return (one.entry.DevFlags & other.entry.DevFlags & DEV_FLAG_ENCLOSURE_ID) &&
           one.extension.box_id == other.extension.box_id;
}

// Fills the management positions from LAST_MGMT_DEVICE downwards, internal devices in the first
// pass. Each one placed pulls along the waiting devices with its enclosure ID. If the old order
// from the top is box 7, box 9, box 7, all internal, the new order is 7, 7, 9.
void put_back_management_devices(saved_table& table)
{
    u32 next = LAST_MGMT_DEVICE;
    for (bool external : {false, true}) {
        for (u32 old = LAST_MGMT_DEVICE; old >= PALMGR.lowest_mgmt_device; old--) {
            if (!waits(table[old]) || !table[old].entry.is_management() || table[old].entry.external != external)
                continue;
            put_back(table[old], next--);
            for (u32 other = old - 1; other >= PALMGR.lowest_mgmt_device; other--) {
                if (waits(table[other]) && share_enclosure_id(table[old], table[other]))
                    put_back(table[other], next--);
            }
        }
    }
}

// To be run once for each entry, after the parents have been put back: a second run would take a
// new number for an old one and look up the wrong device. A parent that has not been put back
// turns into NO_DEVICE.
void follow_parents(PALDeviceInfo& device, const saved_table& table)
{
    for (u8 path : set_bits(device.PathsPresent)) {
        u16& parent = device.Path[path].parent;
        if (parent < NO_DEVICE)
            parent = table[parent].new_position;
    }
}

// The maps name old positions; each device enters itself again once all stand where they belong.
void give_out_bay_positions()
{
    for (u32 position = LAST_MGMT_DEVICE; position >= PALMGR.lowest_mgmt_device; position--) {
        PALDeviceInfo& expander = pal_device(position);
        PALDeviceExt& extension = pal_extension(position);
        if (!expander.is_expander())
            continue;
        for (u16& attached : expander.phy_to_index)
            attached = LINK_TO_NOTHING;
        if (extension.bay_count != 0)
            continue;
        for (u16& last_seen : extension.persistent_index)
            last_seen = LINK_TO_NOTHING;
        PAL_API_AssignPhyToIndex(position);
    }
}

// Takes the lowest phy on the parent's side and asks the parent's extension for the position of
// that bay. NO_DEVICE comes back when the phy is no bay, the position lies in the management
// range, or another device is there already.
u32 position_of_bay(const device_path& path)
{
    u32 phy = path.parent_phys.lowest();
    if (path.parent >= NO_DEVICE || phy >= MAX_DEVICE_PHYS || pal_extension(path.parent).phy_role[phy] != PHY_ROLE_BAY)
        return NO_DEVICE;
    u32 position = pal_extension(path.parent).persistent_index[phy];
    return position < PALMGR.lowest_mgmt_device && !pal_device(position).present ? position : NO_DEVICE;
}

u32 first_free_position()
{
    for (u32 position : set_bits(positions_between(PALMGR.next_expander_position, PALMGR.lowest_mgmt_device))) {
        if (!pal_device(position).present)
            return position;
    }
    return NO_DEVICE;
}

void put_back_end_device(saved_device& saved)
{
    u32 position = position_of_bay(saved.entry.active());
    // With this flag PAL_MGR_MoveHotAddedDevToPersistentPos leaves the drive where it is.
    if (position != NO_DEVICE)
        saved.entry.DevFlags |= DEV_FLAG_PERSISTENT;
    else
        position = first_free_position();

    // take_out has already cleared the device from the table, so not putting it back drops it, and
    // the count has to go down with it.
    if (position == NO_DEVICE) {
        UART_Print("Dev Tbl OverFlow: New Device(type=0x%X) dropped!\n", saved.entry.DevType);
        note_dropped_device();
        PALMGR.device_count--;
        return;
    }
    PALMGR.highest_end_device = max(PALMGR.highest_end_device, static_cast<u16>(position));
    put_back(saved, position);
}

} // namespace

// The order matters. Management devices go back first, because the bays' positions are read from
// the expanders, and end devices follow. The phy maps come last, when every number is final.
void PAL_MGR_MoveDiscoveredDevToPersistentPos()
{
    auto* copy = mem_alloc_zeroed<saved_table>(MEM_LPRAM, MEM_NO_WAIT);
    if (copy == nullptr) {
        sob_error("Not enough LPRAM for PAL device table swapping\n");
        // Nothing has been taken out of the table yet at this point.
        LOCKUP(LU_NULL_PAL_PTR);
    }
    saved_table& table = *copy;
    take_out(table);
    put_back_management_devices(table);
    // Covers the devices that stayed and the management devices. End devices are still in the
    // copy, and have their links translated just before they are put back.
    for (u32 position = 0; position < NO_DEVICE; position++)
        follow_parents(pal_device(position), table);
    give_out_bay_positions();
    PALMGR.set_flags(MGR_DISCOVERY_COMPLETE);

    for (saved_device& saved : table) {
        if (waits(saved)) {
            follow_parents(saved.entry, table);
            put_back_end_device(saved);
        }
    }
    // give_out_bay_positions emptied the expanders' phy maps, so each present device enters its
    // own links and its place in the parent's map again.
    for (u32 position = 0; position < NO_DEVICE; position++) {
        if (pal_device(position).present) {
            PAL_API_UpdateDevPhyToIndex(pal_device(position), ALL_PATHS);
            PAL_API_UpdateParentPhyToIndex(position, ALL_PATHS);
        }
    }
    __mem_free(MEM_LPRAM, copy);
}
