// Keeps the box and device numbers of configured boxes that are missing, and moves present boxes and drives out of
// their way.
#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/migration.h"
#include "ris/migration_internal.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "wire/limits.h"

namespace {

constexpr u8 FIRST_RENUMBERED_DRIVE = 8;

constexpr u8 FIRST_MOVABLE_BOX = 2;
constexpr u16 NO_BAY_POSITION = 0xFFFF;
constexpr u8 PAL_SNAPSHOT_ENTRIES = 30;

struct box_plan {
    u32 reserved_boxes;
    u32 reserved_devices;
    u32 missing_boxes;
    u8 missing_count;
    u8 new_index[MAX_BOXES];     // of each present box
    u8 new_first_bay[MAX_BOXES]; // where its drives go
    u32 drives_must_move;        // boxes that stay, but whose drives go elsewhere
    u32 renumbered;              // boxes whose drives get new device indexes
};

// The device indexes of a bay range, as far as the device table reaches.
u32 range_map(u32 first, u32 count)
{
    return static_cast<u32>(positions_between(min<u32>(first, MAX_DRIVES), min<u32>(first + count, MAX_DRIVES)));
}

bool valid_candidate_recording(const ris_candidate* candidates, u8 position, u8 index)
{
    return candidates[position].valid && candidates[position].drive_index == index;
}

// Whether the present box with the entry's index is another enclosure put in its place.
bool is_replacement(const ris_box_entry& entry, const enclosure& box, const ris_candidate* candidates)
{
    u32 recorded = range_map(entry.first_bay_index, entry.distinct_bay_count);
    u32 now = range_map(box.first_bay_index, box.distinct_bay_count);
    bool same_range = entry.distinct_bay_count == 0 || (box.first_bay_index == entry.first_bay_index &&
                                                        box.distinct_bay_count == entry.distinct_bay_count);
    if (!same_range) {
        if ((recorded & now) == 0)
            return false;
        for (u8 position : set_bits(recorded & ~now)) {
            if (configured(position))
                return false;
        }
    }
    for (u8 position : set_bits(recorded)) {
        const ris_candidate& candidate = candidates[position];
        if (candidate.image != nullptr && !has_bit(recorded, candidate.drive_index))
            return false;
        if (configured(position) && !present(position)) {
            for (u8 elsewhere = 0; elsewhere < MAX_DRIVES; elsewhere++) {
                if (!has_bit(recorded, elsewhere) && valid_candidate_recording(candidates, elsewhere, position))
                    return false;
            }
        }
    }
    return true;
}

bool has_configured_drive(u32 range)
{
    for (u8 position : set_bits(range)) {
        if (configured(position))
            return true;
    }
    return false;
}

void find_missing_boxes(box_plan& plan, const ris_candidate* candidates)
{
    for (u8 recorded = 0; recorded < MAX_BOXES; recorded++) {
        const ris_box_entry& entry = global_ris->disk.box[recorded];
        if ((entry.flags & RIS_BOX_IN_USE) == 0 || entry.protocol != BOX_SES)
            continue;
        if (!range_holds(entry.first_bay_index, entry.distinct_bay_count))
            continue;
        if (entry.sas_address[0] != 0 && find_recorded_box(recorded) != MAX_BOXES)
            continue;
        if (sas_enclosure[recorded].in_use && is_replacement(entry, sas_enclosure[recorded], candidates)) {
            UART_Print("Box %u replacement detected!\n", recorded);
            replaced_box_map |= bit(recorded);
            continue;
        }
        u32 range = range_map(entry.first_bay_index, entry.distinct_bay_count);
        if (!has_configured_drive(range))
            continue;
        plan.missing_count++;
        plan.missing_boxes |= bit(recorded);
        plan.reserved_boxes |= bit(recorded);
        plan.reserved_devices |= range;
    }
}

// Answers false when there is no room.
bool renumber_present_boxes(box_plan& plan)
{
    for (u8 box = FIRST_MOVABLE_BOX; box < MAX_BOXES; box++) {
        const enclosure& present = sas_enclosure[box];
        if (!present.in_use)
            continue;
        if (has_bit(plan.reserved_boxes, box)) {
            u8 free = box + 1;
            while (free < MAX_BOXES && has_bit(plan.reserved_boxes, free))
                free++;
            if (free == MAX_BOXES)
                return false;
            plan.new_index[box] = free;
            plan.reserved_boxes |= bit(free);
            plan.renumbered |= bit(box);
        } else if (has_bit(plan.reserved_devices, present.first_bay_index)) {
            plan.drives_must_move |= bit(box);
            plan.renumbered |= bit(box);
        } else if (range_holds(present.first_bay_index, present.distinct_bay_count)) {
            plan.reserved_devices |= range_map(present.first_bay_index, present.distinct_bay_count);
        }
    }
    return true;
}

// Answers false when the device table has no room for them.
bool renumber_drives(box_plan& plan)
{
    u32 next = FIRST_RENUMBERED_DRIVE;
    for (u8 box : set_bits(plan.renumbered)) {
        u8 count = sas_enclosure[box].distinct_bay_count;
        while (next + count <= MAX_DRIVES && (range_map(next, count) & plan.reserved_devices) != 0)
            next++;
        if (next + count > PALMGR.lowest_mgmt_device || next + count > MAX_DRIVES) {
            UART_Print("No room for drives of missing boxes in device table!\n");
            return false;
        }
        plan.new_first_bay[box] = static_cast<u8>(next);
        plan.reserved_devices |= range_map(next, count);
        next += count;
    }
    return true;
}

struct box_snapshots {
    PALDeviceInfo devices[PAL_SNAPSHOT_ENTRIES];
    drive_parameters params[MAX_DRIVES];
    enclosure boxes[MAX_BOXES];
    ris_candidate candidates[MAX_DRIVES];
};

void move_box_records(const box_plan& plan, const box_snapshots& before)
{
    u32 moved_into = 0;
    u8 highest = 0;
    for (u8 box : set_bits(plan.renumbered)) {
        u8 to = plan.new_index[box];
        sas_enclosure[to] = before.boxes[box];
        sas_enclosure[to].first_bay_index = plan.new_first_bay[box];
        moved_into |= bit(to);
        highest = max(highest, to);
    }
    for (u8 box : set_bits(plan.renumbered)) {
        if (plan.new_index[box] != box && !has_bit(moved_into, box))
            sas_enclosure[box] = {};
    }
    if (PALMGR.next_box_index <= highest)
        PALMGR.next_box_index = highest + 1;
}

void recount_box_on_port(const box_plan& plan)
{
    for (u8 box = 0; box < MAX_BOXES; box++) {
        enclosure& present = sas_enclosure[box];
        if (!present.in_use || has_bit(plan.missing_boxes, box))
            continue;
        u8 number = present.box_on_port;
        for (u8 lower = 0; lower < box; lower++) {
            const enclosure& other = sas_enclosure[lower];
            if (other.in_use && !has_bit(plan.missing_boxes, lower) && other.port_id == present.port_id)
                number = max<u8>(number, other.box_on_port + 1);
        }
        if (present.protocol != BOX_UNMANAGED) {
            for (u8 lower : set_bits(plan.missing_boxes & static_cast<u32>(bit(box) - 1))) {
                const ris_box_entry& entry = global_ris->disk.box[lower];
                if (entry.port_id == present.port_id && entry.box_on_port == number)
                    number++;
            }
        }
        present.box_on_port = number;
    }
}

void vacate_position(u8 position)
{
    pal_device(position) = {};
    if (drive_params[position].addnl_inq_data != nullptr)
        __mem_free(MEM_LPRAM, drive_params[position].addnl_inq_data);
    reset_drive_params(drive_params[position]);
}

// Fills the map of device indexes, old to new.
void move_drives(const box_plan& plan, const box_snapshots& before, ris_candidate* candidates, u8* device_map)
{
    u32 vacated = 0;
    u32 filled = 0;
    for (u8 box : set_bits(plan.renumbered)) {
        const enclosure& old_box = before.boxes[box];
        for (u8 bay = 0; bay < old_box.distinct_bay_count; bay++) {
            u8 from = old_box.first_bay_index + bay;
            u8 to = plan.new_first_bay[box] + bay;
            if (from >= PAL_SNAPSHOT_ENTRIES || to >= PAL_SNAPSHOT_ENTRIES || from == to)
                continue;
            pal_device(to) = before.devices[from];
            drive_params[to] = before.params[from];
            candidates[to] = before.candidates[from];
            device_map[from] = to;
            vacated |= bit(from);
            filled |= bit(to);
        }
    }
    for (u8 position : set_bits(vacated & ~filled)) {
        vacate_position(position);
        candidates[position] = {};
        candidates[position].old_position = position;
    }
}

void renumber_references(const box_plan& plan, const u8* device_map)
{
    u8 box_map[MAX_BOXES];
    for (u8 box = 0; box < MAX_BOXES; box++)
        box_map[box] = has_bit(plan.renumbered, box) ? plan.new_index[box] : box;

    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        u8& box = drive_params[drive].box_index;
        if (box < MAX_BOXES)
            box = box_map[box];
    }
    for (u8 position : management_positions()) {
        PALDeviceInfo& expander = pal_device(position);
        if (!expander.present || !expander.is_expander() || position >= MAX_DRIVES)
            continue;
        PALDeviceExt& extension = pal_extension(position);
        if (extension.box_index < MAX_BOXES)
            extension.box_index = box_map[extension.box_index];
        for (u32 phy = 0; phy < MAX_DEVICE_PHYS; phy++) {
            if (expander.phy_to_index[phy] < MAX_DRIVES)
                expander.phy_to_index[phy] = device_map[expander.phy_to_index[phy]];
            if (extension.persistent_index[phy] < MAX_DRIVES)
                extension.persistent_index[phy] = device_map[extension.persistent_index[phy]];
        }
    }
}

void apply_box_plan(const box_plan& plan, ris_candidate* candidates)
{
    auto* before = mem_alloc_zeroed<box_snapshots>(MEM_LPRAM, MEM_NO_WAIT);
    if (before == nullptr)
        return;
    section_guard guard;
    for (u8 position = 0; position < PAL_SNAPSHOT_ENTRIES; position++)
        before->devices[position] = pal_device(position);
    vmk_Memcpy(before->params, drive_params, sizeof(before->params));
    vmk_Memcpy(before->boxes, sas_enclosure, sizeof(before->boxes));
    vmk_Memcpy(before->candidates, candidates, sizeof(before->candidates));

    u8 device_map[MAX_DRIVES];
    for (u8 drive = 0; drive < MAX_DRIVES; drive++)
        device_map[drive] = drive;
    move_box_records(plan, *before);
    recount_box_on_port(plan);
    move_drives(plan, *before, candidates, device_map);
    renumber_references(plan, device_map);
    guard.leave();
    __mem_free(MEM_LPRAM, before);
}

// What a later scan needs to give the missing box's drives their old device indexes again.
void remember_missing_boxes(const box_plan& plan)
{
    UART_Print("\nFollowing boxes with configured drives missing:\n");
    for (u8 box : set_bits(plan.missing_boxes)) {
        const ris_box_entry& entry = global_ris->disk.box[box];
        persistent_expander& record = next_persistent_expander();
        record.sas_address = entry_address(entry);
        for (u32 bay = 0; bay < MAX_DEVICE_PHYS; bay++)
            record.persistent_index[bay] =
                bay < entry.distinct_bay_count ? static_cast<u16>(entry.first_bay_index + bay) : NO_BAY_POSITION;
        record.update_stamp = PAL_FEI_UpdateCntr++;
        record.box_index = box;
        record.flags = FEI_VALID | FEI_PACKED;
        if ((entry.flags & RIS_BOX_PERSISTENT_ADDRESS) != 0)
            record.flags |= FEI_HOLDS_BOX_ID;
        sas_enclosure[box].active_iom = NO_IO_MODULE;
        UART_Print("  Box %02u: P%c%c[%02u] D%03u - D%03u\n", box, PORT_ID_CHARS(entry.port_id), entry.box_on_port,
                   entry.first_bay_index, entry.first_bay_index + entry.distinct_bay_count - 1);
    }
    UART_Print(" (present boxes and drives moved to accommodate the above!)\n\n");
}

} // namespace

// ---- Missing boxes

void HandleMissingBox(ris_candidate* candidates)
{
    if (global_ris == nullptr)
        return;
    box_plan plan{.reserved_boxes = bit(0) | bit(1), .reserved_devices = range_map(0, FIRST_RENUMBERED_DRIVE)};
    for (u8 box = 0; box < MAX_BOXES; box++)
        plan.new_index[box] = box;
    find_missing_boxes(plan, candidates);
    if (plan.missing_count == 0)
        return;
    if (total_number_of_enclosures(nullptr) + plan.missing_count > MAX_BOXES || !renumber_present_boxes(plan)) {
        UART_Print("No room for missing configured boxes in box table!\n");
        return;
    }
    if (plan.renumbered == 0 || !renumber_drives(plan))
        return;
    apply_box_plan(plan, candidates);
    remember_missing_boxes(plan);
}
