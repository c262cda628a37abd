// Keeps what is derived from the configuration in step with it.
#include "ris/tables.h"

#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "monitor/statistics.h"
#include "os/section.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "ris/queries.h"

// Numbers the arrays and refreshes the parts of the stored record that mirror the hardware: the
// device table, the box table and the redundancy state of each unit's paths. Units whose drive
// maps match share an array number. Device entries are built from drive_params and the PAL device
// table, box entries from sas_enclosure, both written straight into global_ris. A path change may
// raise save_ris_needed, but the saving itself is left to others.
u8 unit_to_array[MAX_UNITS];
u8 drive_to_array[MAX_DRIVES];
u8 array_count;

namespace {

u8 first_unit_of_array(u8 unit)
{
    // Gives the lowest such unit as long as units_in_use runs upward. A unit with no lower match
    // is the first of its own array.
    for (u8 other : units_in_use()) {
        if (other < unit && matching_drive_map(unit, other))
            return other;
    }
    return unit;
}

void update_device_entry(u8 drive)
{
    const drive_parameters& params = drive_params[drive];
    const PALDeviceInfo& device = pal_device(drive);
    bool is_configured = configured(drive);
    // An absent configured drive is left untouched, because search_for_missing_drive_replacement
    // compares its stored box and bay with those of a new drive.
    if (is_configured && !params.drive_present)
        return;

    ris_device_entry& entry = global_ris->disk.device[drive];
    // The assignment zeroes the fields it does not name, so flags and identity start empty and
    // nothing of a former occupant of this index remains.
    entry = {.DevType = device.DevType, .box_index = params.box_index, .phys_bay_in_box = params.phys_bay_in_box};
    if (is_configured)
        entry.flags |= RIS_DEVICE_CONFIGURED;
    if (spared(drive))
        entry.flags |= RIS_DEVICE_SPARE;

    if (params.drive_present) {
        entry.flags |= RIS_DEVICE_DISK_PRESENT;
        // The identity is a disk's serial number, but the big-endian SAS address for another
        // device; the PRESENT flag set beside it tells which. The copy takes the length of the
        // entry's field, so serial_number must be at least that long.
        vmk_Memcpy(entry.identity, params.serial_number, sizeof(entry.identity));
    } else if (params.non_disk_device_present) {
        entry.flags |= RIS_DEVICE_OTHER_PRESENT;
        view_as<be<u64>>(entry.identity) = device.active().sas_address;
    }
}

// The address by which the box is known again: that of its first expander still in the device table.
void put_box_address(ris_box_entry& entry, const enclosure& box)
{
    for (u16 index : std::span(box.expander_index, min<u32>(box.num_expanders, MAX_BOX_EXPANDERS))) {
        // The range test comes first, since the index is used to look into the device table. If no
        // expander qualifies, the address stays zero as the caller left it.
        if (index >= MAX_DRIVES || !pal_device(index).present || !pal_device(index).is_expander())
            continue;
        const PALDeviceInfo& expander = pal_device(index);
        // An enclosure identifier is preferred to the expander's own address, and the flag records
        // which of the two was stored.
        if ((expander.DevFlags & DEV_FLAG_ENCLOSURE_ID) != 0) {
            view_as<be<u64>>(entry.sas_address) = pal_extension(index).box_id;
            entry.flags |= RIS_BOX_PERSISTENT_ADDRESS;
        } else {
            view_as<be<u64>>(entry.sas_address) = expander.active().sas_address;
        }
        return;
    }
}

void update_box_entry(u8 number)
{
    ris_box_entry& entry = global_ris->disk.box[number];
    const enclosure& box = sas_enclosure[number];
    entry = {};
    if (!box.in_use)
        return;

    // Assigned, not added to, so it must precede put_box_address, which may add
    // RIS_BOX_PERSISTENT_ADDRESS.
    entry.flags = RIS_BOX_IN_USE | (box.external ? RIS_BOX_EXTERNAL : 0);
    entry.protocol = box.protocol;
    entry.bay_count = box.bay_count;
    entry.port_id = box.port_id;
    entry.box_on_port = box.box_on_port;
    if (box.num_expanders != 0)
        put_box_address(entry, box);
    entry.first_bay_index = box.first_bay_index;
    entry.distinct_bay_count = box.distinct_bay_count;
}

// Returns whether the change is one to report.
bool update_path_state(unit_config& layout, bool force)
{
    u8& state = layout.redundant_path_state;
    if (all_have_redundant_path(layout)) {
        // Already known as redundant, so there is nothing to do. State 0, not yet judged, and a
        // recorded loss both go on to PATHS_REDUNDANT.
        if (state != 0 && (state & (PATHS_LOST | PATHS_LOSS_ACKNOWLEDGED)) == 0)
            return false;
        state = PATHS_REDUNDANT;
        return true;
    }
    // Only a unit once seen with redundant paths can lose them: one that has had a single path
    // from the start stays at 0 and raises no report.
    if ((state & PATHS_REDUNDANT) == 0)
        return false;
    state = PATHS_LOST;
    return !force;
}

} // namespace

void update_last_unit_in_use()
{
    if (global_ris == nullptr)
        return;
    u8 last = 0;
    for (u8 unit : units_in_use())
        last = unit;
    global_ris->array_config.last_unit_in_use = last;
    pms_update_vol_flags();
}

void update_unit_to_array()
{
    u8 arrays = 0;
    for (u8 unit : units_in_use()) {
        // The first unit's number must already be set here, which holds while units are visited in
        // rising order. With units 0 and 2 on the same drives and unit 1 on others, the numbers
        // are 0, 1, 0 and array_count is 2.
        if (u8 first = first_unit_of_array(unit); first != unit) {
            unit_to_array[unit] = unit_to_array[first];
            continue;
        }
        unit_to_array[unit] = arrays;
        for (u8 drive : set_bits(serving_map(current_layout(unit))))
            drive_to_array[drive] = arrays;
        arrays++;
    }
    array_count = arrays;
}

void update_dev_tbl_in_ris(u32 drive)
{
    if (global_ris == nullptr)
        return;
    // A drive's arrival changes its entry from the PAL event task, while a save may be copying the record.
    const section_guard guard;
    for (u8 each : set_bits(drive == ALL_DRIVES ? UINT32_MAX : bit(drive)))
        update_device_entry(each);
}

void clear_dev_entry_in_ris(u8 drive)
{
    if (global_ris != nullptr)
        global_ris->disk.device[drive].flags &= ~(RIS_DEVICE_DISK_PRESENT | RIS_DEVICE_OTHER_PRESENT);
}

void update_box_tbl_in_ris(u32 box)
{
    if (global_ris == nullptr || box > MAX_BOXES)
        return;
    for (u8 each = 0; each < MAX_BOXES; each++) {
        // MAX_BOXES itself means all boxes, which is why the check above refuses only larger
        // values.
        if (box == MAX_BOXES || box == each)
            update_box_entry(each);
    }
}

void clear_box_entry_in_ris(u8 box)
{
    if (global_ris != nullptr && box < MAX_BOXES)
        global_ris->disk.box[box] = {};
}

bool update_logical_unit_redundant_path_flags(bool force, u8 unit)
{
    section_guard guard;
    if (global_ris == nullptr)
        return false;
    // The flag is read and cleared within the section, so a change flagged later is kept for the
    // next call. Without a configuration the function has already returned and the flag stays up.
    bool paths_changed = (read_unlocked(PALMGR.flags) & MGR_PATH_CHANGED) != 0;
    PALMGR.clear_flags(MGR_PATH_CHANGED);
    if (!paths_changed && !force)
        return false;

    bool changed = false;
    for (u8 each : units_in_use()) {
        unit_config& layout = current_layout(each);
        if ((unit == ALL_UNITS || unit == each) && !is_out_of_service(volume_state_unlocked(layout)))
            changed |= update_path_state(layout, force);
    }
    // A forced call leaves the decision to save to its caller, through the return value.
    if (changed && !force)
        save_ris_needed = true;
    return changed;
}

void ris_clear_redundant_path_fields()
{
    if (global_ris == nullptr)
        return;
    global_ris->ctlr.device_path_selection_method = 0;
    for (u8 unit : units_in_use()) {
        current_layout(unit).redundant_path_state = 0;
        get_logical_data(unit)->redundant_path_state = 0;
    }
}
