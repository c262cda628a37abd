// Follows a drive that moved to another position: its states, its places in the units' layouts and its device entry
// go with it.
#include "core/drive_params.h"
#include "log/log.h"
#include "platform/string.h"
#include "ris/migration.h"
#include "ris/migration_internal.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "wire/limits.h"

namespace {

void take_copy_before_first_move()
{
    if (global_ris_copy != nullptr)
        return;
    global_ris_copy = get_ris_memory();
    vmk_Memcpy(global_ris_copy, global_ris, RIS_SIZE);
    for (rebuild_progress& rebuild : global_ris->array_config.rebuilds)
        rebuild = {};
    swapped_cables |= SWAPPED_DRIVES_MOVED;
}

void move_global_drive_state(u8 from, u8 to)
{
    ris_array_section& array = global_ris->array_config;
    const ris_array_section& before = global_ris_copy->array_config;
    array.drive_state[to] = before.drive_state[from];
    array.remap_data.remapped_blocks[to] = before.remap_data.remapped_blocks[from];
    array.failure_reason[to] = before.failure_reason[from];
    if (before.remap_data.drive == from)
        array.remap_data.drive = to;
    for (u8 spare = 0; spare < MAX_DRIVES; spare++) {
        if (before.replaced_member[spare] == from) {
            array.replaced_member[spare] = to;
            break;
        }
    }
}

void move_drive_in_layout(unit_config& layout, const unit_config& before, u8 unit, u8 from, u8 to,
                          ris_candidate* candidates)
{
    set_drive_state(layout, to, before.unit_drive_state[from]);

    if (u8 entry = replacement_naming(before, from); entry != NO_DRIVE) {
        layout.replacement_map[entry] = to;
        layout.spare_bitmap.clear(from);
        layout.spare_bitmap.set(to);
        candidates[to].unit_flags[unit] |= CANDIDATE_SPARE_MOVED_HERE;
    } else if (before.spare_bitmap.has(from)) {
        layout.spare_bitmap.set(to);
        candidates[to].unit_flags[unit] |= CANDIDATE_SPARE_MOVED_HERE;
        // A spare that another move has already put here stays.
        if (layout.spare_bitmap.has(from) && (candidates[from].unit_flags[unit] & CANDIDATE_SPARE_MOVED_HERE) == 0)
            layout.spare_bitmap.clear(from);
    }

    for (u8 slot = 0; slot < before.physical_drive_count; slot++) {
        if (before.drive_list[slot] == from) {
            layout.drive_list[slot] = to;
            break;
        }
    }
    if (!in_drive_list(layout, from)) {
        set_drive_state(layout, from, DRIVE_FAILED);
        layout.replacement_map[from] = from;
    }
}

} // namespace

// ---- Drive moves

bool MoveDrive(u8 from, u8 to, ris_candidate* candidates)
{
    if (from >= MAX_DRIVES || to >= MAX_DRIVES)
        return false;
    UART_Print("MoveDrive: D%03u was previously in position D%03u\n", to, from);
    take_copy_before_first_move();
    move_global_drive_state(from, to);

    for (u8 unit : units_in_use()) {
        const logical_unit& before = global_ris_copy->array_config.units[unit];
        move_drive_in_layout(current_layout(unit), before.current, unit, from, to, candidates);
        if (ask_of(global_ris_copy, [&] { return drive_in_old_unit(from, unit); }))
            move_drive_in_layout(pre_expansion_layout(unit), before.pre_expansion, unit, from, to, candidates);
    }

    ris_array_section& array = global_ris->array_config;
    if (!present(from)) {
        array.drive_state[from] = DRIVE_FAILED;
        array.failure_reason[from] = DRIVE_FAIL_NONE;
        array.remap_data.remapped_blocks[from] = 0;
    }
    if (!present(to))
        global_ris->disk.device[to] = global_ris_copy->disk.device[from];
    return true;
}
