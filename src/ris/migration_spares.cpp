// Gives the spares of the units drives again where a spare moved, is missing, is too small or of the wrong type, or
// has become a member.
#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "log/log.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/migration.h"
#include "ris/migration_internal.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "wire/limits.h"

namespace {

constexpr u8 TWO_PATHS = 0x01; // unit_config::redundant_path_state

enum : u8 {
    SPARE_ENTRY_MEMBER = 0x01,
    SPARE_ENTRY_TOO_SMALL = 0x02,
    SPARE_ENTRY_WRONG_TYPE = 0x04,
};

enum spare_entry_state : u8 {
    SPARE_OPEN = 0,
    SPARE_VALID = 1,
    SPARE_REASSIGNED = 2,
    SPARE_NO_REPLACEMENT = 3,
};

struct spare_entry {
    u64 units;
    u64 required_blocks;
    u8 drive_type;
    u8 flags;
    spare_entry_state state;
    bool two_paths;
};

struct free_drive {
    bool listed;
    bool blank;
    u8 device_type;
    u64 capacity;
};

struct spare_reassignment {
    spare_entry entries[RIS_DRIVE_SLOTS];
    free_drive drives[MAX_DRIVES];
    u32 valid_spares; // drives that are already some entry's spare
    u64 smallest_unresolved;
    bool release_pending;
    u8 assignments_since_release;
    bool changed;
    bool spare_was_member; // kept apart, since an entry's flags are cleared when it gets a drive
};

// Every layout that carries the unit's spares: the pre-expansion one too while an expansion waits.
template <typename Step>
void for_spare_layouts(u8 unit, Step step)
{
    step(current_layout(unit));
    if (expand_pending(unit))
        step(pre_expansion_layout(unit));
}

// Answers false on an unknown drive type.
bool collect_spares(spare_reassignment& work)
{
    for (u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        if ((layout.spare_status & SPARE_CONFIGURED) == 0)
            continue;
        for (u32 spare = 0; spare < RIS_DRIVE_SLOTS; spare++) {
            auto s = static_cast<u8>(spare);
            if (!layout.spare_bitmap.has(s) || replaces_a_member(s))
                continue;
            spare_entry& entry = work.entries[s];
            entry.units |= u64{1} << unit;
            entry.two_paths = (layout.redundant_path_state & TWO_PATHS) != 0;
            if (layout.drive_type_mix > MIX_SATA) {
                sob_alert("Invalid drive type in logical.\n");
                return false;
            }
            entry.drive_type = layout.drive_type_mix == MIX_ANY ? u8{MIX_UNSET} : layout.drive_type_mix;
            entry.required_blocks =
                max(entry.required_blocks, layout.drive_offset + METADATA_BLOCKS + layout.blocks_per_drive);
            if (member_of_any_unit(s)) {
                for_spare_layouts(unit, [&](unit_config& each) {
                    each.spare_bitmap.clear(s);
                    release_spare_state(each, s);
                });
                entry.flags |= SPARE_ENTRY_MEMBER;
                work.changed = true;
                work.spare_was_member = true;
            }
        }
    }
    return true;
}

bool fits_entry_type(u8 drive, const spare_entry& entry)
{
    return drive_fits_mix(drive, entry.drive_type == MIX_UNSET ? u8{MIX_ANY} : entry.drive_type);
}

void check_spares(spare_reassignment& work)
{
    for (u32 spare = 0; spare < RIS_DRIVE_SLOTS; spare++) {
        spare_entry& entry = work.entries[spare];
        if (entry.units == 0 || (entry.flags & SPARE_ENTRY_MEMBER) != 0)
            continue;
        auto s = static_cast<u8>(spare);
        bool open = s >= MAX_DRIVES || (!present(s) && !spare_for_hosed_units(s));
        if (!open && present(s) && drive_params[s].drive_blocks < entry.required_blocks) {
            entry.flags |= SPARE_ENTRY_TOO_SMALL;
            open = true;
        }
        if (!open && present(s) && !fits_entry_type(s, entry)) {
            entry.flags |= SPARE_ENTRY_WRONG_TYPE;
            open = true;
        }
        if (open) {
            entry.state = SPARE_OPEN;
            work.changed = true;
        } else {
            entry.state = SPARE_VALID;
            work.valid_spares |= bit(s);
        }
    }
}

void list_free_drives(spare_reassignment& work, const ris_candidate* candidates)
{
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!present(drive) || drive_in_unit(drive, ALL_UNITS) || drive_in_old_unit(drive, ALL_UNITS) ||
            candidates[drive].valid)
            continue;
        work.drives[drive] = {.listed = true,
                              .blank = candidates[drive].image == nullptr,
                              .device_type = pal_device(drive).DevType,
                              .capacity = drive_params[drive].drive_blocks};
    }
}

bool in_two_module_box(u8 drive, const spare_entry& entry)
{
    u8 box = drive_params[drive].box_index;
    if (box >= MAX_BOXES || !sas_enclosure[box].in_use || (sas_enclosure[box].flags & BOX_SUPPORTS_TWO_MODULES) == 0)
        return false;
    if (sas_enclosure[box].num_iom >= IO_MODULES)
        return true;
    for (u8 unit : set_bits(entry.units)) {
        for (u8 member : members(current_layout(unit))) {
            if (member < MAX_DRIVES && drive_params[member].box_index == box)
                return true;
        }
    }
    return false;
}

bool may_take(const spare_reassignment& work, u8 drive, const spare_entry& entry)
{
    if (!work.drives[drive].listed || has_bit(work.valid_spares, drive) || !present(drive) ||
        !fits_entry_type(drive, entry))
        return false;
    return !(dual_domain_supported && entry.two_paths) || in_two_module_box(drive, entry);
}

u8 smallest_fitting(const spare_reassignment& work, const spare_entry& entry, bool blank)
{
    u8 best = NO_DRIVE;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const free_drive& candidate = work.drives[drive];
        if (candidate.blank != blank || candidate.capacity < entry.required_blocks || !may_take(work, drive, entry))
            continue;
        if (best == NO_DRIVE || candidate.capacity < work.drives[best].capacity)
            best = drive;
    }
    return best;
}

// The same spare in another bay first, then a blank drive, then one that carries another configuration.
u8 find_replacement(const spare_reassignment& work, u8 spare)
{
    const spare_entry& entry = work.entries[spare];
    const ris_device_entry& recorded = global_ris->disk.device[spare];
    if ((recorded.flags & RIS_DEVICE_SPARE) != 0) {
        for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
            if (may_take(work, drive, entry) &&
                vmk_Memcmp(drive_params[drive].serial_number, recorded.identity, sizeof(recorded.identity)) == 0)
                return drive;
        }
    }
    u8 drive = smallest_fitting(work, entry, true);
    return drive != NO_DRIVE ? drive : smallest_fitting(work, entry, false);
}

void assign_spare(spare_reassignment& work, u8 spare, u8 drive)
{
    spare_entry& entry = work.entries[spare];
    swapped_cables |= SWAPPED_DRIVES_MOVED;
    for (u8 unit : set_bits(entry.units)) {
        for_spare_layouts(unit, [&](unit_config& layout) {
            layout.spare_bitmap.clear(spare);
            layout.spare_bitmap.set(drive);
        });
        unit_config& layout = current_layout(unit);
        release_spare_state(layout, spare);
        set_drive_state(layout, drive, DRIVE_REBUILDING);
    }

    // The drive taken was itself a spare that does not fit its units: they get this entry's drive in its place.
    spare_entry& displaced = work.entries[drive];
    if ((displaced.flags & (SPARE_ENTRY_TOO_SMALL | SPARE_ENTRY_WRONG_TYPE)) != 0) {
        for (u8 unit : set_bits(displaced.units)) {
            unit_config& layout = current_layout(unit);
            layout.spare_bitmap.clear(drive);
            release_spare_state(layout, drive);
            if ((entry.flags & SPARE_ENTRY_MEMBER) == 0) {
                layout.spare_bitmap.set(spare);
                set_drive_state(layout, spare, DRIVE_REBUILDING);
            }
        }
    }
    entry.flags = 0;
    entry.state = SPARE_REASSIGNED;
    work.valid_spares |= bit(drive);

    if (work.release_pending) {
        UART_Print("   Spare at 0x%X re-assigned to volume map 0x%llx\n", drive, entry.units);
        if (++work.assignments_since_release == 2)
            work.release_pending = false;
    }
}

bool of_type(const spare_entry& entry, u8 type)
{
    return entry.drive_type == type || entry.drive_type == MIX_UNSET;
}

// The open entry of the type that needs the most blocks, or RIS_DRIVE_SLOTS. A spare that has become a member is
// open too: its units need another.
u32 next_open_entry(const spare_reassignment& work, u8 type)
{
    u32 best = RIS_DRIVE_SLOTS;
    for (u32 spare = 0; spare < RIS_DRIVE_SLOTS; spare++) {
        const spare_entry& entry = work.entries[spare];
        if (entry.units == 0 || entry.state != SPARE_OPEN || !of_type(entry, type))
            continue;
        if (best == RIS_DRIVE_SLOTS || entry.required_blocks > work.entries[best].required_blocks)
            best = spare;
    }
    return best;
}

u8 largest_free_drive(const spare_reassignment& work)
{
    u8 best = NO_DRIVE;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!work.drives[drive].listed || has_bit(work.valid_spares, drive))
            continue;
        if (best == NO_DRIVE || work.drives[drive].capacity > work.drives[best].capacity)
            best = drive;
    }
    return best;
}

// An oversized spare is given up, when a free drive can stand in for it, so that its drive can serve a larger need.
bool release_oversized_spare(spare_reassignment& work)
{
    if (work.smallest_unresolved == 0 || work.release_pending)
        return false;
    u8 largest = largest_free_drive(work);
    if (largest == NO_DRIVE)
        return false;
    u64 free_capacity = work.drives[largest].capacity;

    u32 chosen = RIS_DRIVE_SLOTS;
    for (u32 spare = 0; spare < MAX_DRIVES; spare++) {
        const spare_entry& entry = work.entries[spare];
        u64 own = drive_params[spare].drive_blocks;
        if (entry.units == 0 || entry.state != SPARE_VALID || entry.required_blocks >= own ||
            entry.required_blocks > free_capacity || own < work.smallest_unresolved)
            continue;
        if (chosen == RIS_DRIVE_SLOTS || own > drive_params[chosen].drive_blocks)
            chosen = spare;
    }
    if (chosen == RIS_DRIVE_SLOTS)
        return false;

    spare_entry& released = work.entries[chosen];
    released.state = SPARE_OPEN;
    work.valid_spares &= ~bit(chosen);
    for (spare_entry& entry : work.entries) {
        if (entry.state == SPARE_NO_REPLACEMENT)
            entry.state = SPARE_OPEN;
    }
    UART_Print("Spare Exchange Attempt: Oversized spare 0x%X of volume map 0x%llx released\n", chosen, released.units);
    work.smallest_unresolved = 0;
    work.release_pending = true;
    work.assignments_since_release = 0;
    return true;
}

void reassign_spares_of_type(spare_reassignment& work, u8 type)
{
    // Each round settles one entry or releases one spare; a release re-opens at most every entry once more.
    for (u32 round = 0; round < 4 * RIS_DRIVE_SLOTS * MAX_DRIVES; round++) {
        u32 spare = next_open_entry(work, type);
        if (spare == RIS_DRIVE_SLOTS) {
            if (!release_oversized_spare(work))
                return;
            continue;
        }
        spare_entry& entry = work.entries[spare];
        u8 drive = find_replacement(work, static_cast<u8>(spare));
        if (drive != NO_DRIVE) {
            assign_spare(work, static_cast<u8>(spare), drive);
        } else {
            entry.state = SPARE_NO_REPLACEMENT;
            if (work.smallest_unresolved == 0 || entry.required_blocks < work.smallest_unresolved)
                work.smallest_unresolved = entry.required_blocks;
        }
    }
}

} // namespace

// ---- Spares

bool MoveSpares(ris_candidate* candidates, bool /*changed*/)
{
    auto* work = mem_alloc_zeroed<spare_reassignment>(MEM_LPRAM, MEM_NO_WAIT);
    if (work == nullptr)
        return false;
    bool result = false;
    if (collect_spares(*work)) {
        check_spares(*work);
        if (work->changed) {
            UART_Print("MoveSpares: spare drive reassignment triggered\n");
            list_free_drives(*work, candidates);
            for (u8 type = MIX_SAS_HDD; type <= MIX_SATA; type++)
                reassign_spares_of_type(*work, type);
            if (work->spare_was_member) {
                swapped_cables |= SWAPPED_DRIVES_MOVED;
                more_swapped_cables |= MORE_SWAPPED_SPARE_WAS_MEMBER;
            }
            result = true;
        }
    }
    __mem_free(MEM_LPRAM, work);
    return result;
}
