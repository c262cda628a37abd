// Follows drives, spares and whole arrays that were moved while the controller was off, so that the chosen image
// names every drive by the index it has now.
//
// It all runs once, in the PARSE task at start-up, before the event task is resumed. The image as it was before the
// first move (`global_ris_copy`) is the one that positions are looked up in while `global_ris` is rewritten. Stored
// positions are checked before they are used: a box's bay range or an array's slot offset that reaches beyond the
// device table leaves that move unfollowed.
#include "ris/migration.h"

#include "cache/cache.h"
#include "cache/host_path.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "encl/enclosure.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/boxes.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "wire/limits.h"

ris_image* global_ris_copy;
u32 replaced_box_map;
u64 remerged_units_needing_cache_invalidation;

namespace {

constexpr u8 NOT_HERE = 0xFF;    // in a foreign configuration's drive map
constexpr u8 MERGED_UNIT = 0xFF; // in a foreign configuration's unit map; u + 1 is imported as unit u
constexpr u8 FIRST_RENUMBERED_DRIVE = 8;
constexpr u8 UNRESOLVED_MISSING_BOX_BUCKET = MAX_BOXES;
constexpr u8 CACHE_CONFIGURED = 0x01; // ris_controller::cache_status_flags
constexpr u8 TWO_PATHS = 0x01;        // unit_config::redundant_path_state

// A configuration found on drives whose image is not the chosen one.
struct foreign_configuration {
    ris_image* image;
    u8 unit_handled[MAX_UNITS];
    u8 drive_map[MAX_DRIVES]; // by the index in the foreign image: where that drive is now
    foreign_configuration* next;
};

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

// Answers the question about another image than global_ris.
template <typename Question>
bool ask_of(ris_image* image, Question question)
{
    ris_image* rewritten = global_ris;
    global_ris = image;
    bool answer = question();
    global_ris = rewritten;
    return answer;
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
        layout.unit_drive_state[drive] = DRIVE_FAILED;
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

// ---- Drive moves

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
    layout.unit_drive_state[to] = before.unit_drive_state[from];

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
        layout.unit_drive_state[from] = DRIVE_FAILED;
        layout.replacement_map[from] = from;
    }
}

// ---- Foreign arrays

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
        layout.unit_drive_state[now] = foreign.unit_drive_state[member];
        if (u8 entry = replacement_naming(foreign, member); entry != NO_DRIVE)
            layout.replacement_map[entry] = now;
        if (!in_drive_list(layout, member)) {
            layout.unit_drive_state[member] = DRIVE_FAILED;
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
            layout.unit_drive_state[target] = DRIVE_REBUILDING;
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

// ---- Spare re-assignment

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
        layout.unit_drive_state[drive] = DRIVE_REBUILDING;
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
                layout.unit_drive_state[spare] = DRIVE_REBUILDING;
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

// ---- Boxes

bool matchable_by_identity(const ris_box_entry& entry)
{
    return (entry.flags & RIS_BOX_IN_USE) != 0 && entry.protocol == BOX_SES && entry.sas_address[0] != 0;
}

u64 entry_address(const ris_box_entry& entry)
{
    u64 address = 0;
    for (u8 byte : entry.sas_address)
        address = address << 8 | byte;
    return address;
}

bool candidate_box(const ris_box_entry& entry, const enclosure& box)
{
    return box.in_use && (box.protocol == BOX_SES ||
                          (box.protocol == BOX_UNMANAGED && box.distinct_bay_count == entry.distinct_bay_count));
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

// ---- Missing boxes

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
        UART_Print("  Box %02u: P%c%c[%02u] D%03u - D%03u\n", box, entry.port_id >> 8, entry.port_id & 0xFF,
                   entry.box_on_port, entry.first_bay_index, entry.first_bay_index + entry.distinct_bay_count - 1);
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
