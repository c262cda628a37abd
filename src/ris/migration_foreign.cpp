// Imports arrays found on drives whose image is not the chosen one, or merges them back into the unit they branched
// from, and takes over their spares where the same drives are here.
#include "core/drive_params.h"
#include "log/log.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/migration.h"
#include "ris/migration_internal.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "wire/limits.h"

namespace {

constexpr u8 NOT_HERE = 0xFF;         // in a foreign configuration's drive map
constexpr u8 MERGED_UNIT = 0xFF;      // in a foreign configuration's unit map; u + 1 is imported as unit u
constexpr u8 CACHE_CONFIGURED = 0x01; // ris_controller::cache_status_flags

foreign_configuration* record_for(ris_image* image)
{
    foreign_configuration** link = &new_array;
    for (; *link != nullptr; link = &(*link)->next) {
        if (consistent((*link)->image, image))
            return *link;
    }
    auto* record = mem_alloc_zeroed<foreign_configuration>(MEM_LPRAM, MEM_NO_WAIT);
    if (record == nullptr)
        return nullptr;
    record->image = image;
    vmk_Memset(record->drive_map, NOT_HERE, sizeof(record->drive_map));
    *link = record;
    return record;
}

bool all_members_here(const foreign_configuration& record, const unit_config& layout)
{
    for (u8 member : members(layout)) {
        if (member >= MAX_DRIVES || !present(record.drive_map[member]))
            return false;
    }
    return true;
}

bool same_layout(const unit_config& a, const unit_config& b)
{
    bool same = a.cfg_sig == b.cfg_sig && a.data_dist_mode == b.data_dist_mode &&
                a.physical_drive_count == b.physical_drive_count && a.primary_drive_count == b.primary_drive_count &&
                a.ft_mode == b.ft_mode && a.drv_cnt_bow == b.drv_cnt_bow && a.parity_dist_mode == b.parity_dist_mode &&
                a.distribution_factor == b.distribution_factor && a.unit_host_word == b.unit_host_word &&
                a.blocks_per_row == b.blocks_per_row && a.drive_offset == b.drive_offset &&
                a.blocks_per_drive == b.blocks_per_drive && a.logical_blocks == b.logical_blocks &&
                a.strip_skip_bytes == b.strip_skip_bytes;
    if (same && a.data_dist_mode == DIST_PARITY_GROUPS)
        same = a.num_parity_groups == b.num_parity_groups && a.drives_per_group == b.drives_per_group;
    return same;
}

u8 matching_unit(const unit_config& foreign)
{
    for (u8 unit : units_in_use()) {
        if (same_layout(current_layout(unit), foreign))
            return unit;
    }
    return NO_UNIT;
}

// Whether the foreign copy of a unit that is here already is to replace it.
bool takes_over(const ris_image& foreign, u8 unit)
{
    const ris_array_section& theirs = foreign.array_config;
    const ris_array_section& ours = global_ris->array_config;
    if (theirs.configuration_signature != ours.configuration_signature) {
        UART_Print("Re-merging previously branched unit %d\n", unit);
        remerged_units_needing_cache_invalidation |= u64{1} << unit;
        return true;
    }
    if (current_layout(unit).volume_state == VOLUME_FAILED)
        return true;
    return theirs.update_count >= ours.update_count + 2;
}

u8 first_unused_unit()
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        if (!unit_in_use(unit))
            return unit;
    }
    return NO_UNIT;
}

void import_cache_setting(const ris_image& foreign, u8 foreign_unit, u8 unit)
{
    bool cache_off =
        (foreign.ctlr.cache_status_flags & CACHE_CONFIGURED) == 0 || foreign.ctlr.cache_disabled_map.has(foreign_unit);
    global_ris->ctlr.cache_disabled_map.assign(unit, cache_off);
}

// Returns the slot offset of the last member: where the foreign drive numbers now are, relative to what they were.
int rewrite_members(const foreign_configuration& record, const unit_config& foreign, unit_config& layout)
{
    const ris_array_section& theirs = record.image->array_config;
    int offset = 0;
    for (u8 slot = 0; slot < foreign.physical_drive_count; slot++) {
        u8 member = foreign.drive_list[slot];
        u8 now = record.drive_map[member];
        drive_params[now].array_drive_added = true;
        global_ris->array_config.drive_state[now] = theirs.drive_state[member];
        layout.drive_list[slot] = now;
        set_drive_state(layout, now, foreign.unit_drive_state[member]);
        if (u8 entry = replacement_naming(foreign, member); entry != NO_DRIVE)
            layout.replacement_map[entry] = now;
        if (!in_drive_list(layout, member)) {
            set_drive_state(layout, member, DRIVE_FAILED);
            layout.replacement_map[member] = member;
        }
        offset = int{now} - int{member};
    }
    return offset;
}

bool may_become_spare(u8 unit, u8 drive, const unit_config& layout)
{
    if (!present(drive) || (configured(drive) && !spare_in_array(unit, drive)) || member_of_any_unit(drive))
        return false;
    if (drive_params[drive].drive_blocks < layout.drive_offset + layout.blocks_per_drive + METADATA_BLOCKS)
        return false;
    return fits_drive_type(drive, layout.drive_type_mix);
}

// Spares that serve another array here too move with the members, by the same offset.
void move_imported_spares(u8 unit, int offset)
{
    unit_config& layout = current_layout(unit);
    if ((layout.spare_status & SPARE_CONFIGURED) == 0)
        return;
    drive_bitmap spares{};
    bool any_left = false;
    for (u32 spare = 0; spare < RIS_DRIVE_SLOTS; spare++) {
        auto s = static_cast<u8>(spare);
        if (!layout.spare_bitmap.has(s) || replaces_a_member(s) || !present(s) ||
            !identical_spare_in_another_array(unit, s))
            continue;
        layout.spare_bitmap.clear(s);
        release_spare_state(layout, s);
        any_left = true;
        int moved = int{s} + offset;
        if (moved < 0 || moved >= MAX_DRIVES)
            continue;
        auto target = static_cast<u8>(moved);
        if (may_become_spare(unit, target, layout)) {
            spares.set(target);
            set_drive_state(layout, target, DRIVE_REBUILDING);
        }
    }
    if (any_left)
        layout.spare_bitmap = spares;
}

// Answers false when no unit is free for it, and the import has to stop.
bool take_foreign_unit(foreign_configuration& record, u8 foreign_unit, bool& taken)
{
    const unit_config& foreign = record.image->array_config.units[foreign_unit].current;
    u8 unit = matching_unit(foreign);
    if (unit != NO_UNIT) {
        record.unit_handled[foreign_unit] = MERGED_UNIT;
        if (!takes_over(*record.image, unit))
            return true;
    } else {
        unit = first_unused_unit();
        ris_array_section& array = global_ris->array_config;
        if (unit == NO_UNIT || array.units_in_use >= MAX_CONFIGURABLE_UNITS || unit >= MAX_CONFIGURABLE_UNITS) {
            swapped_cables |= SWAPPED_NO_FREE_UNIT;
            return false;
        }
        array.units_in_use++;
        record.unit_handled[foreign_unit] = static_cast<u8>(unit + 1);
        import_cache_setting(*record.image, foreign_unit, unit);
    }

    unit_config& layout = current_layout(unit);
    layout = foreign;
    int offset = rewrite_members(record, foreign, layout);
    move_imported_spares(unit, offset);
    swapped_cables |= SWAPPED_ARRAY_ADDED;
    taken = true;
    return true;
}

} // namespace

// ---- Foreign arrays

bool MoveArray(u8 drive, ris_candidate& candidate)
{
    const ris_array_section& theirs = candidate.image->array_config;
    if (theirs.expand_stuff.expand_queue_length != 0) {
        if (!configured(drive))
            drive_was_configured &= ~bit(drive);
        return false;
    }
    if (candidate.drive_index >= MAX_DRIVES)
        return false;
    foreign_configuration* found = record_for(candidate.image);
    if (found == nullptr)
        return false;
    found->drive_map[candidate.drive_index] = drive;

    bool taken = false;
    for (foreign_configuration* record = new_array; record != nullptr; record = record->next) {
        for (u8 unit = 0; unit < MAX_UNITS; unit++) {
            const unit_config& foreign = record->image->array_config.units[unit].current;
            if (!in_use(foreign) || record->unit_handled[unit] != 0 || !all_members_here(*record, foreign))
                continue;
            if (!take_foreign_unit(*record, unit, taken))
                return false;
        }
    }
    return taken;
}
