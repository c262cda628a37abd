// Recognises recorded boxes among the present ones, follows their drives when a box moved, and brings the box table
// and the device entries of absent drives up to date after the load.
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "encl/enclosure.h"
#include "log/log.h"
#include "pal/boxes.h"
#include "pal/manager.h"
#include "ris/migration.h"
#include "ris/migration_internal.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/tables.h"
#include "wire/limits.h"

namespace {

constexpr u8 UNRESOLVED_MISSING_BOX_BUCKET = MAX_BOXES;

bool matchable_by_identity(const ris_box_entry& entry)
{
    return (entry.flags & RIS_BOX_IN_USE) != 0 && entry.protocol == BOX_SES && entry.sas_address[0] != 0;
}

bool candidate_box(const ris_box_entry& entry, const enclosure& box)
{
    return box.in_use && (box.protocol == BOX_SES ||
                          (box.protocol == BOX_UNMANAGED && box.distinct_bay_count == entry.distinct_bay_count));
}

} // namespace

u64 entry_address(const ris_box_entry& entry)
{
    u64 address = 0;
    for (u8 byte : entry.sas_address)
        address = address << 8 | byte;
    return address;
}

// The first candidate box that is the recorded one, or MAX_BOXES.
u8 find_recorded_box(u8 recorded)
{
    const ris_box_entry& entry = global_ris->disk.box[recorded];
    for (u8 box = 0; box < MAX_BOXES; box++) {
        if (candidate_box(entry, sas_enclosure[box]) && ris_box_id_matches_exp_in_box(&entry, box))
            return box;
    }
    return MAX_BOXES;
}

namespace {

bool sgpio_or_i2c(u8 protocol)
{
    return protocol == BOX_SGPIO || protocol == BOX_I2C;
}

struct box_relocation {
    u8 to[MAX_BOXES];
    u32 changed;
    u32 moved;
    u32 missing;
    u32 holds_missing_drives;
};

void relocate_box(box_relocation& boxes, u8 recorded, u8 present)
{
    boxes.to[recorded] = present;
    boxes.changed |= bit(present);
}

void judge_recorded_box(box_relocation& boxes, u8 recorded)
{
    const ris_box_entry& entry = global_ris->disk.box[recorded];
    const enclosure& box = sas_enclosure[recorded];
    auto mark_missing_unless_replaced = [&] {
        if (!has_bit(replaced_box_map, recorded))
            boxes.missing |= bit(recorded);
    };

    if (!box.in_use) {
        u8 found = entry.protocol == BOX_SES && entry.sas_address[0] != 0 ? find_recorded_box(recorded) : MAX_BOXES;
        if (found != MAX_BOXES) {
            relocate_box(boxes, recorded, found);
        } else {
            boxes.missing |= bit(recorded);
            sas_enclosure[recorded].port_id = entry.port_id;
            sas_enclosure[recorded].box_on_port = entry.box_on_port;
        }
        return;
    }

    if (sgpio_or_i2c(entry.protocol)) {
        if (sgpio_or_i2c(box.protocol)) {
            if (box.port_id != entry.port_id)
                boxes.changed |= bit(recorded);
            return;
        }
        boxes.moved |= bit(recorded);
        boxes.changed |= bit(recorded);
        for (u8 other = 0; other < MAX_BOXES; other++) {
            const ris_box_entry& second = global_ris->disk.box[other];
            if (other != recorded && (second.flags & RIS_BOX_IN_USE) != 0 && sgpio_or_i2c(second.protocol)) {
                boxes.missing |= bit(recorded);
                return;
            }
        }
        for (u8 present = 0; present < MAX_BOXES; present++) {
            if (sas_enclosure[present].in_use && sgpio_or_i2c(sas_enclosure[present].protocol)) {
                relocate_box(boxes, recorded, present);
                return;
            }
        }
        mark_missing_unless_replaced();
        return;
    }

    if (!sgpio_or_i2c(box.protocol) && ris_box_id_matches_exp_in_box(&entry, recorded)) {
        if (box.port_id != entry.port_id || box.first_bay_index != entry.first_bay_index)
            boxes.changed |= bit(recorded);
        return;
    }
    boxes.moved |= bit(recorded);
    boxes.changed |= bit(recorded);
    u8 found = entry.sas_address[0] != 0 ? find_recorded_box(recorded) : MAX_BOXES;
    if (found != MAX_BOXES)
        relocate_box(boxes, recorded, found);
    else
        mark_missing_unless_replaced();
}

bool is_kc_drive(u8 drive)
{
    return has_bit(possibly_kc_drive[drive / 16], drive % 16);
}

// An absent configured drive keeps telling where it was, in the box that now has that number.
bool update_absent_drive(box_relocation& boxes, u8 drive, u8 unit)
{
    ris_device_entry& entry = global_ris->disk.device[drive];
    drive_parameters& params = drive_params[drive];
    PALDeviceInfo& device = pal_device(drive);
    bool changed = false;

    bool any_kc = false;
    for (u8 member : members(current_layout(unit)))
        any_kc |= member < MAX_DRIVES && is_kc_drive(member);
    if (any_kc) {
        entry.phys_bay_in_box = params.phys_bay_in_box;
        entry.box_index = params.box_index;
        changed = true;
    }

    if (device.is_sas_or_sata() && params.init_failure_reason != DRIVE_FAIL_NONE) {
        if (params.phys_bay_in_box == 0) {
            params.phys_bay_in_box = entry.phys_bay_in_box;
            params.box_index = entry.box_index;
        }
    } else {
        u8 mix = current_layout(unit).drive_type_mix;
        device.DevType = mix == MIX_SATA_HDD || mix == MIX_SATA_SSD || mix == MIX_SATA ? DEV_SATA : DEV_SAS;
        params.phys_bay_in_box = entry.phys_bay_in_box;
        params.box_index = entry.box_index;
    }

    if (entry.box_index < MAX_BOXES) {
        u8 box = params.box_index;
        if (box < MAX_BOXES && has_bit(boxes.missing, box)) {
            boxes.holds_missing_drives |= bit(box);
            if (has_bit(boxes.moved, box))
                params.box_index = UNRESOLVED_MISSING_BOX_BUCKET;
        } else if (box < MAX_BOXES) {
            params.box_index = boxes.to[box];
            entry.box_index = boxes.to[box];
        }
    }
    return changed;
}

u8 first_unit_serving(u8 drive)
{
    for (u8 unit : units_in_use()) {
        if (serves(current_layout(unit), drive) || spare_for_unit(drive, unit))
            return unit;
    }
    return NO_UNIT;
}

bool rewrite_box_entries(const box_relocation& boxes)
{
    bool changed = false;
    for (u8 box = 0; box < MAX_BOXES; box++) {
        ris_box_entry& entry = global_ris->disk.box[box];
        bool relocated = boxes.to[box] != box;
        if (!sas_enclosure[box].in_use) {
            if (!has_bit(boxes.missing, box) && !relocated)
                continue;
            if (has_bit(boxes.holds_missing_drives, box)) {
                entry.flags |= RIS_BOX_MISSING;
            } else {
                clear_box_entry_in_ris(box);
            }
            changed = true;
        } else if ((entry.flags & RIS_BOX_IN_USE) == 0 || has_bit(boxes.changed, box) ||
                   (entry.flags & RIS_BOX_MISSING) != 0) {
            update_box_tbl_in_ris(box);
            changed = true;
        }
    }
    return changed;
}

// A gap among the entries means the table is to be written whole.
bool rewrite_whole_box_table()
{
    const ris_box_entry* boxes = global_ris->disk.box;
    bool gap_below = false;
    bool all_in_use = true;
    bool seen_free = false;
    for (u8 box = 2; box < MAX_BOXES; box++) {
        if ((boxes[box].flags & RIS_BOX_MISSING) != 0)
            return false;
        bool used = (boxes[box].flags & RIS_BOX_IN_USE) != 0;
        gap_below |= used && seen_free;
        seen_free |= !used;
        all_in_use &= used;
    }
    if (!gap_below && !all_in_use)
        return false;
    update_box_tbl_in_ris(MAX_BOXES);
    UART_Print("Updated full box tbl in RIS\n");
    return true;
}

} // namespace

// ---- Boxes

bool ris_box_id_matches_exp_in_box(const ris_box_entry* entry, u8 box)
{
    const enclosure& present = sas_enclosure[box];
    if (present.num_expanders == 0)
        return false;
    u64 recorded = entry_address(*entry);
    for (u16 position : present.expander_index) {
        if (position == NO_EXPANDER || position >= PALMGR.table_size)
            continue;
        const PALDeviceInfo& expander = pal_device(position);
        if (!expander.present || !expander.is_expander())
            continue;
        u64 box_id = position < MAX_DRIVES ? pal_extension(position).box_id : 0;
        if ((entry->flags & RIS_BOX_PERSISTENT_ADDRESS) != 0) {
            if ((expander.DevFlags & DEV_FLAG_ENCLOSURE_ID) != 0 && box_id == recorded)
                return true;
        } else if (expander.active().sas_address == recorded ||
                   (box_id != 0 && box_id == PAL_API_GenerateBoxID(recorded, expander.phy_count))) {
            return true;
        }
    }
    return false;
}

void GetDriveMoveMapFromBoxMvmnt(ris_candidate* candidates)
{
    for (u8 drive = 0; drive < MAX_DRIVES; drive++)
        candidates[drive].old_position = drive;
    if (global_ris == nullptr)
        return;

    for (u8 recorded = 0; recorded < MAX_BOXES; recorded++) {
        const ris_box_entry& entry = global_ris->disk.box[recorded];
        if (!matchable_by_identity(entry))
            continue;
        u8 box = find_recorded_box(recorded);
        if (box == MAX_BOXES)
            continue;
        const enclosure& present = sas_enclosure[box];
        if (box == recorded && (present.first_bay_index == entry.first_bay_index || present.distinct_bay_count == 0))
            continue;
        // A stored range beyond the device table is not followed.
        if (!range_holds(entry.first_bay_index, entry.distinct_bay_count) ||
            !range_holds(present.first_bay_index, entry.distinct_bay_count))
            continue;
        for (u8 bay = 0; bay < entry.distinct_bay_count; bay++)
            candidates[present.first_bay_index + bay].old_position = static_cast<u8>(entry.first_bay_index + bay);
    }
}

bool UpdateBoxMove()
{
    if (global_ris == nullptr)
        return false;
    box_relocation boxes{};
    for (u8 box = 0; box < MAX_BOXES; box++)
        boxes.to[box] = box;
    for (u8 recorded = 0; recorded < MAX_BOXES; recorded++) {
        if ((global_ris->disk.box[recorded].flags & RIS_BOX_IN_USE) != 0)
            judge_recorded_box(boxes, recorded);
    }

    bool changed = false;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (present(drive) || drive_params[drive].non_disk_device_present)
            continue;
        u8 unit = first_unit_serving(drive);
        if (unit != NO_UNIT)
            changed |= update_absent_drive(boxes, drive, unit);
    }
    changed |= rewrite_box_entries(boxes);
    return rewrite_whole_box_table() || changed;
}
