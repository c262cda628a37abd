// Follows drives, spares and whole arrays that were moved while the controller was off, so that the chosen image
// names every drive by the index it has now.
//
// It all runs once, in the PARSE task at start-up, before the event task is resumed. The image as it was before the
// first move (`global_ris_copy`) is the one that positions are looked up in while `global_ris` is rewritten. Stored
// positions are checked before they are used: a box's bay range or an array's slot offset that reaches beyond the
// device table leaves that move unfollowed.
//
// Each step of the load has a file of its own (moved drives, foreign arrays, spares, boxes, missing boxes); this one
// holds what they share, the check of the outcome and the queries.
#include "ris/migration.h"

#include "cache/cache.h"
#include "cache/host_path.h"
#include "core/drive_params.h"
#include "log/log.h"
#include "resource/memory_pools.h"
#include "ris/migration_internal.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "wire/limits.h"

ris_image* global_ris_copy;
u32 replaced_box_map;
u64 remerged_units_needing_cache_invalidation;
foreign_configuration* new_array;

// ---- Small questions

bool present(u32 drive)
{
    return drive < MAX_DRIVES && drive_params[drive].drive_present;
}

// A box range is followed only when it lies inside the device table.
bool range_holds(u32 first, u32 count)
{
    return first + count <= MAX_DRIVES;
}

bool in_drive_list(const unit_config& layout, u8 drive)
{
    for (u8 member : members(layout)) {
        if (member == drive)
            return true;
    }
    return false;
}

// The first entry other than the drive's own that names it, or NO_DRIVE.
u8 replacement_naming(const unit_config& layout, u8 drive)
{
    for (u8 entry = 0; entry < MAX_DRIVES; entry++) {
        if (entry != drive && layout.replacement_map[entry] == drive)
            return entry;
    }
    return NO_DRIVE;
}

bool replaces_a_member(u8 drive)
{
    for (u8 unit : units_in_use()) {
        if (spare_to_replaced_drive(current_layout(unit), drive) != NO_DRIVE)
            return true;
    }
    return false;
}

bool member_of_any_unit(u8 drive)
{
    for (u8 unit : units_in_use()) {
        if (in_drive_list(current_layout(unit), drive))
            return true;
    }
    return false;
}

void release_spare_state(unit_config& layout, u8 drive)
{
    if (layout.unit_drive_state[drive] == DRIVE_REBUILDING)
        set_drive_state(layout, drive, DRIVE_FAILED);
}

// An unknown code fits nothing, and says so.
bool fits_drive_type(u8 drive, u8 mix)
{
    if (mix == MIX_UNSET)
        mix = MIX_ANY;
    if (mix > MIX_SATA) {
        sob_alert("Invalid drive type in logical.\n");
        return false;
    }
    return drive_fits_mix(drive, mix);
}

namespace {

// ---- Validation

bool lists_a_drive_twice(const unit_config& layout)
{
    u32 seen = 0;
    for (u8 member : members(layout)) {
        if (member < MAX_DRIVES && has_bit(seen, member))
            return true;
        if (member < MAX_DRIVES)
            seen |= bit(member);
    }
    return false;
}

bool areas_overlap(const unit_config& a, const unit_config& b)
{
    return a.drive_offset < b.drive_offset + b.blocks_per_drive && b.drive_offset < a.drive_offset + a.blocks_per_drive;
}

bool inconsistent_configuration()
{
    for (u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        if (lists_a_drive_twice(layout))
            return true;
        for (u8 member : members(layout)) {
            if (layout.spare_bitmap.has(member))
                return true;
        }
        for (u8 other : units_in_use()) {
            if (other == unit)
                continue;
            const unit_config& second = current_layout(other);
            for (u8 member : members(layout)) {
                if (second.spare_bitmap.has(member) || (in_drive_list(second, member) && areas_overlap(layout, second)))
                    return true;
            }
        }
    }
    return false;
}

void free_migration_records()
{
    if (global_ris_copy != nullptr)
        free_ris_memory(global_ris_copy);
    global_ris_copy = nullptr;
    while (new_array != nullptr) {
        foreign_configuration* next = new_array->next;
        __mem_free(MEM_LPRAM, new_array);
        new_array = next;
    }
}

} // namespace

// ---- Validation

bool MoveCleanup()
{
    free_migration_records();
    if (global_ris == nullptr)
        return false;
    if (inconsistent_configuration()) {
        swapped_cables |= SWAPPED_INCONSISTENT;
        free_ris_memory(global_ris);
        global_ris = nullptr;
        return true;
    }
    if ((swapped_cables & SWAPPED_ARRAY_ADDED) != 0) {
        u8 count = 0;
        for (u8 drive = 0; drive < MAX_DRIVES; drive++)
            count += configured(drive);
        global_ris->array_config.configured_drives = count;
    }
    return false;
}

// ---- Queries

bool volume_added()
{
    return (swapped_cables & SWAPPED_ARRAY_ADDED) != 0;
}

bool DriveTypeCompatibilityCheck(u8 drive, u8 unit_drive_type)
{
    return fits_drive_type(drive, unit_drive_type);
}

bool check_invalidate_cache_for_remerged_units()
{
    if (remerged_units_needing_cache_invalidation == 0)
        return false;
    u32 before = DirtyQLength();
    for (u8 unit : set_bits(remerged_units_needing_cache_invalidation)) {
        UART_Print("Invalidating cache for re-merged unit %d\n", unit);
        invalidate_cache_for_volume(unit);
    }
    remerged_units_needing_cache_invalidation = 0;
    return DirtyQLength() < before;
}
