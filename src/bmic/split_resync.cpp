// SPLIT_RESYNC: the host splits a mirrored unit into two units that each hold the data, or joins a second unit to a
// unit as its new mirror copy, which the rebuild then fills.
//
// A split gives the other unit one copy of every data position: RAID 1 leaves two RAID 0 units, an N-way mirror leaves
// a mirror with one copy fewer and a RAID 0, and RAID 5+1 leaves two RAID 5 units, one of each half. A join keeps the
// unit's data and marks the joined unit's drives for rebuild; the joined unit is gone. Either way the data keeps its
// layout: the data width, the strip and the size of the unit do not change. Whatever is accepted is a configuration
// that the next start loads.
//
// The command waits until no other host request is in flight and pauses the background task, as SET_CONFIG does, so
// that no request runs against the layouts it rewrites; it changes them inside the firmware-wide section.
#include "bkgnd/background.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "bmic/config_changes.h"
#include "bmic/set_config.h"
#include "bmic/volume_identity.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "encl/leds.h"
#include "log/log.h"
#include "os/date_time.h"
#include "os/section.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/request_status.h"
#include "ris/offload.h"
#include "ris/queries.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "wire/bmic_config.h"

namespace {

// Only PARSE runs the command, one at a time.
config_buffer host_buffer;
unit_config former; // the unit's layout before the change

struct change {
    u8 unit;
    u8 other;
    u8 level;        // of the unit after the change
    u8 copies;       // of the data in the unit's layout before a split
    u8 positions;    // data positions of that layout: its copies lie this far apart
    u8 joined_first; // the unit's members that a join keeps
};

bool refuse(const char* why, u8 unit)
{
    UART_Print("split_resync: U%02u: %s\n", unit, why);
    return false;
}

// ---- Checks

// The layout of the data stays as it is; only its copies come and go.
bool keeps_data_layout(const unit_config& layout)
{
    const bool parity = layout.ft_mode == FT_RAID5 || layout.ft_mode == FT_RAID51;
    return layout.drive_offset == sc_drive_offset && layout.logical_blocks == sc_blocks_on_volume &&
           layout.primary_drive_count == sc_primary_drive_count && layout.blocks_per_row == sc_blocks_per_row &&
           layout.blk_size_shift_factor == sc_blk_size_shift_factor &&
           (!parity || layout.num_parity_groups == sc_num_parity_groups);
}

bool split_levels_fit(change& c, const unit_config& layout)
{
    const u32 members = layout.physical_drive_count;
    if (layout.ft_mode == FT_N_WAY_MIRROR) {
        c.copies = layout.mirror_copies;
        return c.copies >= 3 && members - members / c.copies == sc_physical_drive_count &&
               ((c.level == FT_RAID1 && c.copies == 3) || (c.level == FT_N_WAY_MIRROR && c.copies >= 4));
    }
    c.copies = 2;
    return members / 2 == sc_physical_drive_count && ((layout.ft_mode == FT_RAID1 && c.level == FT_RAID0) ||
                                                      (layout.ft_mode == FT_RAID51 && c.level == FT_RAID5));
}

// Every data position gives up exactly one of its copies: the one that the member map leaves out.
bool gives_up_one_copy_of_each_position(const change& c, const unit_config& layout)
{
    for (u32 position = 0; position < c.positions; position++) {
        u32 kept = 0;
        for (u32 copy = 0; copy < c.copies; copy++)
            kept += has_bit(sc_drive_map, layout.drive_list[position + copy * c.positions]);
        if (kept != c.copies - 1U)
            return false;
    }
    return true;
}

bool split_allowed(change& c)
{
    const unit_config& layout = current_layout(c.unit);
    if ((host_buffer.split_up_flags & SPLIT_JOIN) != 0)
        return refuse("a split cannot be a join too", c.unit);
    if (!in_use(layout) || unit_in_use(c.other))
        return refuse("a split needs a unit in use and a free one", c.unit);
    if (!split_levels_fit(c, layout))
        return refuse("no such split of this level", c.unit);
    c.positions = static_cast<u8>(layout.physical_drive_count / c.copies);
    if (!gives_up_one_copy_of_each_position(c, layout))
        return refuse("the member map does not keep one copy fewer of each data position", c.unit);
    return true;
}

bool join_levels_fit(u8 level, u8 unit_level, u8 other_level)
{
    if (level == FT_RAID1)
        return unit_level == FT_RAID0;
    if (level == FT_RAID51)
        return unit_level == FT_RAID5;
    if (level != FT_N_WAY_MIRROR)
        return false;
    return (unit_level == FT_RAID0 && (other_level == FT_RAID1 || other_level == FT_N_WAY_MIRROR)) ||
           (other_level == FT_RAID0 && (unit_level == FT_RAID1 || unit_level == FT_N_WAY_MIRROR));
}

bool same_geometry(const unit_config& a, const unit_config& b)
{
    return a.drive_offset == b.drive_offset && a.logical_blocks == b.logical_blocks &&
           a.primary_drive_count == b.primary_drive_count && a.blocks_per_row == b.blocks_per_row &&
           a.blk_size_shift_factor == b.blk_size_shift_factor && a.blocks_per_drive == b.blocks_per_drive &&
           a.drive_type_mix == b.drive_type_mix;
}

// The copies of the joined unit after the change, as its layout will count them.
u8 copies_after_join(u8 level)
{
    if (level == FT_RAID51)
        return 2;
    return static_cast<u8>(sc_primary_drive_count != 0 ? sc_physical_drive_count / sc_primary_drive_count : 0);
}

bool join_allowed(change& c)
{
    const unit_config& layout = current_layout(c.unit);
    const unit_config& other = current_layout(c.other);
    if (!in_use(layout) || !in_use(other))
        return refuse("a join needs two units in use", c.unit);
    if (!join_levels_fit(c.level, layout.ft_mode, other.ft_mode))
        return refuse("no such join of these levels", c.unit);
    if (!same_geometry(layout, other))
        return refuse("the units differ in their geometry", c.unit);
    const u32 mine = member_map(layout);
    const u32 theirs = member_map(other);
    if ((mine & theirs) != 0 || (mine | theirs) != sc_drive_map)
        return refuse("the member map is not the members of both units", c.unit);
    if (expand_pending(c.other) ||
        ((host_buffer.split_up_flags & SPLIT_JOIN_TAKES_NUMBER) != 0 && expand_pending(c.unit)))
        return refuse("an expansion is pending", c.unit);

    const u32 members = sc_physical_drive_count;
    const u8 copies = copies_after_join(c.level);
    if (copies == 0)
        return refuse("the joined layout has no copies", c.unit);
    const u32 kept = other.ft_mode == FT_RAID0 ? members - members / copies : members / copies;
    if (kept != layout.physical_drive_count || members - kept != other.physical_drive_count)
        return refuse("the members do not make whole copies", c.unit);
    c.joined_first = static_cast<u8>(kept);
    return true;
}

bool change_allowed(change& c, u32 length)
{
    IoPathVars.host_io_seen = true;
    if (host_buffer.drv_cnt_unit == 0 || !configuration_buffer_valid(host_buffer, length))
        return refuse("the configuration buffer is not valid", c.unit);
    if (c.other == c.unit || c.other >= MAX_CONFIGURABLE_UNITS)
        return refuse("the other unit cannot take part", c.unit);
    if (!keeps_data_layout(current_layout(c.unit)))
        return refuse("the layout of the data would change", c.unit);
    return (host_buffer.split_up_flags & SPLIT_MIRROR) != 0 ? split_allowed(c) : join_allowed(c);
}

// ---- The unit's new layout

void reshape(const change& c, unit_config& layout)
{
    global_ris->array_config.configuration_signature = host_buffer.cfg_sig;
    layout.cfg_sig = host_buffer.cfg_sig;
    layout.split_cfg_sig = host_buffer.split_cfg_sig;
    layout.physical_drive_count = static_cast<u8>(sc_physical_drive_count);
    layout.ft_mode = c.level;
    layout.primary_drive_count = static_cast<u8>(sc_primary_drive_count);
    layout.drives_per_group = static_cast<u8>(sc_physical_drive_count / layout.num_parity_groups);
    layout.parity_drives_per_group = static_cast<u8>(layout.drives_per_group - layout.primary_drive_count);
    if (c.level == FT_RAID1 || c.level == FT_N_WAY_MIRROR)
        layout.mirror_copies = static_cast<u8>(sc_physical_drive_count / sc_primary_drive_count);
    else if (c.level == FT_RAID51)
        layout.mirror_copies = 2;
    vmk_Memcpy(layout.unit_host_data, host_buffer.unit_host_data, sizeof(layout.unit_host_data));
    clear_unlocked(layout.media_exchange_map);
}

void take_spares(unit_config& layout)
{
    if (layout.spare_bitmap == drive_bitmap::of(sc_spare_map))
        return;
    layout.spare_bitmap = drive_bitmap::of(sc_spare_map);
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const u8 spare = layout.replacement_map[drive];
        if (spare != drive && !has_bit(sc_spare_map, spare)) {
            write_unlocked(layout.replacement_map[drive], drive);
            global_ris->array_config.replaced_member[spare] = spare;
        }
    }
    layout.spare_status = sc_spare_map != 0 ? static_cast<u8>(layout.spare_status | SPARE_CONFIGURED) : 0;
}

// ---- Split

void shape_split_off_unit(const change& c, unit_config& split_off, const unit_config& layout)
{
    split_off = layout;
    const u8 members = layout.ft_mode == FT_RAID0 ? layout.physical_drive_count : c.positions;
    split_off.physical_drive_count = members;
    // The other half of a RAID 5+1 is a RAID 5 like this one; any other copy is striped data alone.
    if (layout.ft_mode != FT_RAID5) {
        split_off.ft_mode = FT_RAID0;
        split_off.parity_drives_per_group = 0;
        split_off.primary_drive_count = members;
        split_off.drives_per_group = members;
    }
    split_off.cfg_sig = layout.split_cfg_sig;
    split_off.split_cfg_sig = layout.cfg_sig;
    split_off.cv_ctl = host_buffer.cv_ctl;
    split_off.bios_flags = host_buffer.bios_flags;
}

// Position by position, the copies in the member map stay, in order, and the one left out goes to the other unit.
void distribute_members(const change& c, unit_config& layout, unit_config& split_off)
{
    for (u32 position = 0; position < c.positions; position++) {
        u32 kept = 0;
        for (u32 copy = 0; copy < c.copies; copy++) {
            const u8 member = former.drive_list[position + copy * c.positions];
            if (has_bit(sc_drive_map, member)) {
                layout.drive_list[position + kept++ * c.positions] = member;
                write_unlocked(split_off.replacement_map[member], member);
            } else {
                split_off.drive_list[position] = member;
                write_unlocked(layout.replacement_map[member], member);
            }
        }
    }
}

// Inside the section.
void split(const change& c)
{
    unit_config& layout = current_layout(c.unit);
    logical_unit& record = unit_record(c.other);
    unit_config& split_off = record.current;
    set_unit_flags(layout, 0);
    shape_split_off_unit(c, split_off, layout);
    distribute_members(c, layout, split_off);

    ris_controller& ctlr = global_ris->ctlr;
    ctlr.cache_disabled_map.assign(c.other, ctlr.cache_disabled_map.has(c.unit));
    record.label_tag = NO_LABEL_TAG;
    generate_default_volume_label(c.other);
    generate_page83_data(split_off.unique_ID, global_ris->array_config.configuration_signature);
    global_ris->array_config.units_in_use++;
    const u8 state = layout.volume_state;
    set_volume_state(split_off, VOLUME_UNUSED);
    change_volume_state(c.other, state);
    update_logical_unit_state(c.unit);
    update_logical_unit_state(c.other);
    SetPendingUAcondition(c.other, UA_CONFIGURATION_CHANGED);
}

// ---- Join

// Inside the section. Answers the unit that gives up its number.
u8 join(const change& c)
{
    unit_config& layout = current_layout(c.unit);
    const unit_config& other = current_layout(c.other);
    for (u32 place = c.joined_first; place < sc_physical_drive_count; place++) {
        const u8 drive = other.drive_list[place - c.joined_first];
        layout.drive_list[place] = drive;
        write_unlocked(layout.replacement_map[drive], drive);
        set_drive_state(layout, drive, drive_params[drive].drive_present ? DRIVE_REBUILDING : DRIVE_FAILED);
    }
    layout.bios_flags = host_buffer.bios_flags;
    update_global_drive_states();

    logical_unit& record = unit_record(c.unit);
    logical_unit& other_record = unit_record(c.other);
    const u8 flags = host_buffer.split_up_flags;
    if ((flags & SPLIT_JOIN_TAKES_IDENTITY) != 0) {
        vmk_Memcpy(layout.unique_ID, other.unique_ID, UNIT_ID_SIZE);
        vmk_Memcpy(record.volume_label, other_record.volume_label, sizeof(record.volume_label));
        record.label_tag = other_record.label_tag;
        vmk_Memset(other_record.current.unique_ID, 0, UNIT_ID_SIZE);
    }
    if ((flags & SPLIT_JOIN_TAKES_NUMBER) == 0)
        return c.other;

    other_record = record;
    surface_restart();
    sldd[c.other].media_exchange_needed = sldd[c.unit].media_exchange_needed;
    ris_controller& ctlr = global_ris->ctlr;
    unit_bitmap& expand_failures = global_ris->array_config.expand_stuff.expand_failure_map;
    ctlr.cache_failure_map.assign(c.other, ctlr.cache_failure_map.has(c.unit));
    ctlr.cache_disabled_map.assign(c.other, ctlr.cache_disabled_map.has(c.unit));
    expand_failures.assign(c.other, expand_failures.has(c.unit));
    // The identifier has moved with the record: the deletion of the old number must not forget it as a boot volume.
    vmk_Memset(layout.unique_ID, 0, UNIT_ID_SIZE);
    return c.unit;
}

// ---- Both

void finish_change()
{
    if ((global_ris->ctlr.cache_status_flags & RIS_CACHE_CONFIGURED) != 0)
        initialize_cache(global_ris->ctlr.mbytes_for_read_cache, global_ris->ctlr.mbytes_for_write_cache,
                         global_ris->ctlr.cache_disabled_map.words[0], global_ris->ctlr.cache_disabled_map.words[1]);
    write_config_signature();
    global_ris->array_config.last_cfg_chg_time = {rtc_ymd, rtc_hms};
    IoPathVars.abnormal_volume_state = false;
    update_last_unit_in_use();
    update_unit_to_array();
    save_ris();
    update_drive_leds(ALL_DRIVE_LEDS);
}

void split_or_join(const change& c)
{
    section_guard guard;
    swapped_cables = 0;
    more_swapped_cables = 0;
    unit_config& layout = current_layout(c.unit);
    former = layout;
    reshape(c, layout);
    take_spares(layout);

    const bool splits = (host_buffer.split_up_flags & SPLIT_MIRROR) != 0;
    if (splits) {
        split(c);
        guard.leave();
        // Nothing of the new unit may come from lines cached under its number before.
        invalidate_cache_for_volume(c.other);
        UART_Print("split_resync: U%02u split off U%02u\n", c.unit, c.other);
    } else {
        const u8 gone = join(c);
        const u8 stays = gone == c.unit ? c.other : c.unit;
        guard.leave();
        // Dropping cached lines waits for their transfers, which the section does not allow.
        invalidate_cache_for_volume(c.other);
        delete_unit(gone);
        {
            section_guard again;
            update_logical_unit_state(stays);
        }
        rebuild_needed = true;
        UART_Print("split_resync: U%02u joined U%02u as its mirror, now U%02u\n", c.other, c.unit, stays);
    }
    finish_change();
}

} // namespace

command_result bmic_split_or_resync_mirrored_volumes(logical_request& request)
{
    change c{.unit = request.unit};
    if (c.unit >= MAX_CONFIGURABLE_UNITS || global_ris == nullptr || expand_pending(c.unit)) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    vmk_Memset(&host_buffer, 0, sizeof(host_buffer));
    const u32 length = static_cast<u32>(min<u64>(sg_byte_count(request), sizeof(host_buffer)));
    copy_from_host(request, &host_buffer, length);
    c.other = static_cast<u8>(host_buffer.split_unit.get());
    c.level = static_cast<u8>(host_buffer.ft_mode.get());
    if (!change_allowed(c, length)) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }

    quiesce_other_host_requests(&request, true);
    set_volume_raid_offload_enabled(c.unit, false);
    background_suspend();
    split_or_join(c);
    update_volume_raid_offload(ALL_UNITS);
    surface_restart();
    background_resume();
    return COMMAND_COMPLETE;
}
