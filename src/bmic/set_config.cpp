// SET_CONFIG: the host's tools create a unit, change one, or delete it.
//
// The command waits until no other host request is in flight and pauses the background task, so that nothing but this
// command looks at the unit while it changes. The change itself is made inside the firmware-wide section: the I/O path,
// the error task and the device events see either the old unit or the new one. A unit that keeps its members, its
// layout and at least its size keeps its data, its identifier, its label and its cache; any other is a new unit.
#include "bmic/set_config.h"

#include "bkgnd/background.h"
#include "bkgnd/erase.h"
#include "bkgnd/expansion.h"
#include "bkgnd/rpi.h"
#include "bkgnd/surface.h"
#include "bmic/volume_identity.h"
#include "cache/cache.h"
#include "cache/host_path.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "diag/diagnostics.h"
#include "encl/leds.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/date_time.h"
#include "os/section.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "resource/io_path.h"
#include "resource/request_status.h"
#include "ris/offload.h"
#include "ris/print.h"
#include "ris/queries.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "wire/bmic_config.h"

namespace {

constexpr u8 CONFIGURABLE_UNITS = 8;
// A buffer shorter than this says nothing of the member count, and would read as a delete.
constexpr u32 SHORTEST_BUFFER = offsetof(config_buffer, drv_cnt_unit) + sizeof(config_buffer::drv_cnt_unit);
constexpr u32 DRIVE_LIST_BYTES = sizeof(config_buffer::drive_list);

// Only PARSE runs the command, one at a time.
config_buffer host_buffer;
unit_config snapshot;

// What the change needs to know of the unit as it was.
struct former_unit {
    bool unused;
    u32 signature;
    u64 logical_blocks;
    u8 unique_ID[UNIT_ID_SIZE];
};

command_result refuse(logical_request& request)
{
    request.status = REQUEST_INVALID;
    return COMMAND_COMPLETE;
}

// ---- Delete

void delete_logical_unit(logical_request& request, u8 unit)
{
    UART_Print("set_cfg: deleting logical unit U%02u\n", unit);
    RPI_delete_unit(unit);
    if (ris_delete_unit(unit, host_buffer.cfg_sig) < 0) {
        UART_Print("set_cfg: delete failed, unit U%02u\n", unit);
        request.status = REQUEST_INVALID;
        return;
    }
    update_volume_raid_offload(ALL_UNITS);
}

// ---- Create or modify: the unit record

// Without a configuration the unit is the first of a new one. The image is taken before the section is entered.
void take_configuration(u8 unit, ris_image* fresh)
{
    if (fresh == nullptr) {
        if (!in_use(current_layout(unit)))
            global_ris->array_config.units_in_use++;
        sldd[unit].media_exchange_needed = false;
        return;
    }
    init_empty_ris(*fresh);
    fresh->array_config.units_in_use = 1;
    fresh->ctlr.validate_command_lists = IoPathVars.validate_command_lists;
    write_unlocked(global_ris, fresh);
    SetPendingUAcondition(unit, UA_CONFIGURATION_CHANGED);
}

void set_unit_fields(unit_config& layout)
{
    const config_buffer& buffer = host_buffer;
    layout.cfg_sig = global_ris->array_config.configuration_signature;
    write_unlocked(layout.cv_ctl, buffer.cv_ctl);
    layout.unit_host_word = buffer.unit_host_word;
    layout.unit_host_byte_a = buffer.unit_host_byte_a;
    layout.unit_host_byte_b = buffer.unit_host_byte_b;
    layout.bios_flags = buffer.bios_flags;
    layout.blocks_per_drive = sc_blocks_per_drive;
    layout.logical_blocks = sc_blocks_on_volume;
    layout.blk_size_shift_factor = sc_blk_size_shift_factor;
    layout.dpt = buffer.dpt;
    set_unit_flags(layout, 0);
    layout.lba_offset = 0;
    layout.redundant_path_state = 0;
    layout.drive_type_mix = buffer.drive_type_mix;
    clear_unlocked(layout.media_exchange_map);
    vmk_Memcpy(layout.unit_host_data, buffer.unit_host_data, sizeof(layout.unit_host_data));
}

void set_layout_fields(unit_config& layout)
{
    const config_buffer& buffer = host_buffer;
    const u8 groups = static_cast<u8>(sc_num_parity_groups);
    layout.distribution_factor = static_cast<u16>(sc_distribution_factor);
    layout.data_dist_mode = buffer.data_dist_mode;
    layout.physical_drive_count = static_cast<u8>(sc_physical_drive_count);
    layout.ft_mode = static_cast<u8>(buffer.ft_mode);
    layout.drv_cnt_bow = buffer.drv_cnt_bow;
    layout.parity_dist_mode = buffer.parity_dist_mode;
    layout.parity_shift_factor = buffer.parity_shift_factor;
    layout.drive_offset = sc_drive_offset;
    layout.rpi_restart_block = sc_drive_offset;
    layout.primary_drive_count = static_cast<u8>(sc_primary_drive_count);
    layout.blocks_per_row = sc_blocks_per_row;
    layout.num_parity_groups = groups;
    layout.drives_per_group = static_cast<u8>(sc_physical_drive_count / groups);
    layout.parity_drives_per_group = static_cast<u8>(layout.drives_per_group - layout.primary_drive_count);
    if (layout.ft_mode == FT_RAID1 || layout.ft_mode == FT_N_WAY_MIRROR)
        layout.mirror_copies = static_cast<u8>(sc_physical_drive_count / sc_primary_drive_count);
    else if (layout.ft_mode == FT_RAID51)
        layout.mirror_copies = 2;
}

// The values that do not shape the data of a level, and the place where a rapid parity initialisation stands, which
// moves as it works: a change in these is no new layout.
void ignore_what_keeps_the_data(const unit_config& layout)
{
    snapshot.rpi_restart_block = layout.rpi_restart_block;
    const u8 ft = layout.ft_mode;
    if (ft != FT_RAID0 && ft != FT_RAID1 && ft != FT_N_WAY_MIRROR)
        return;
    snapshot.parity_dist_mode = layout.parity_dist_mode;
    snapshot.parity_shift_factor = layout.parity_shift_factor;
    snapshot.drv_cnt_bow = layout.drv_cnt_bow;
    snapshot.num_parity_groups = layout.num_parity_groups;
    snapshot.drives_per_group = layout.drives_per_group;
    if (ft != FT_N_WAY_MIRROR)
        snapshot.parity_drives_per_group = layout.parity_drives_per_group;
}

bool keeps_data(u8 unit, const unit_config& layout, const former_unit& former)
{
    if (former.unused || layout.logical_blocks < former.logical_blocks)
        return false;
    if (vmk_Memcmp(&layout, &snapshot, sizeof(layout)) != 0)
        return false;
    for (u8 drive : set_bits(sc_drive_map)) {
        if (!drive_in_unit(drive, unit))
            return false;
    }
    return true;
}

// ---- Create or modify: the drives

// The order that the host's tools ask for, when it names exactly the members and lies inside what was sent.
bool take_host_drive_order(u8 unit, unit_config& layout, u32 length)
{
    const u32 offset = host_buffer.drive_list_offset;
    if (offset == 0 || offset + DRIVE_LIST_BYTES > host_buffer.buffer_length || offset + DRIVE_LIST_BYTES > length)
        return false;
    const auto* list = reinterpret_cast<const le<u16>*>(reinterpret_cast<const u8*>(&host_buffer) + offset);
    u32 named = 0;
    for (u32 position = 0; position < sc_physical_drive_count; position++) {
        const u16 drive = list[position];
        if (drive < MAX_DRIVES)
            named |= bit(drive) & sc_drive_map;
    }
    if (named != sc_drive_map)
        return false;

    UART_Print("set_cfg: using drive order specified by config utility, U%02u\n", unit);
    for (u32 position = 0; position < sc_physical_drive_count; position++)
        layout.drive_list[position] = static_cast<u8>(list[position].get());
    return true;
}

void place_members(u8 unit, unit_config& layout, u32 length)
{
    u32 position = 0;
    for (u8 drive : set_bits(sc_drive_map))
        layout.drive_list[position++] = drive;
    drive_was_configured |= sc_drive_map;
    erase_abort(unit, NO_DRIVE, ERASE_ABORT_RECONFIGURED);
    if ((host_buffer.cfg_flags & CFG_KEEP_DRIVE_ORDER) == 0)
        reorder_drive_map(layout);
    take_host_drive_order(unit, layout, length);
}

// Whether the spare already holds, or is taking over, a member's data; a change that keeps the data keeps it so.
bool serving_spare(const unit_config& layout, u8 drive)
{
    return spare_to_replaced_drive(layout, drive) != NO_DRIVE;
}

void set_spare_states(unit_config& layout, bool keep)
{
    for (u8 drive : set_bits(sc_spare_map)) {
        const bool present = drive_params[drive].drive_present;
        // A spare that is gone holds nothing for the member it served.
        if (keep && present && serving_spare(layout, drive))
            continue;
        set_drive_state(layout, drive, present ? DRIVE_REBUILDING : DRIVE_FAILED);
    }
    for (u8 drive : set_bits(sc_drive_map | sc_spare_map))
        erase_abort(ALL_UNITS, drive, ERASE_ABORT_RECONFIGURED);
}

// A change that keeps the data keeps what the members went through, and the spares that stay with the unit.
void keep_replacements(unit_config& layout)
{
    for (u8 member : members(layout)) {
        const u8 spare = layout.replacement_map[member];
        if (spare != member && !has_bit(sc_spare_map, spare)) {
            write_unlocked(layout.replacement_map[member], member);
            global_ris->array_config.replaced_member[spare] = spare;
        }
    }
}

void set_member_states(u8 unit, unit_config& layout, bool keep)
{
    layout.expansion_drives_ok = valid_disk_expansion(unit);
    layout.spare_bitmap = drive_bitmap::of(sc_spare_map);
    layout.spare_status = sc_spare_count != 0 ? SPARE_CONFIGURED : 0;
    layout.more_unit_flags = host_buffer.more_unit_flags;
    if (keep) {
        keep_replacements(layout);
    } else {
        reset_replacement_map(layout);
        for (u8 member : members(layout))
            set_drive_state(layout, member, drive_params[member].drive_present ? DRIVE_OK : DRIVE_FAILED);
    }
    update_global_drive_states();
    layout.strip_skip_bytes = layout.distribution_factor * SECTOR_SIZE * (layout.primary_drive_count - 1U);
}

// ---- Create or modify: what follows for a new unit

void restart_surface_analysis(unit_config& layout, bool keep, const former_unit& former)
{
    const bool reinitialize = (layout.cv_ctl & (CV_REINITIALIZE | CV_WRITE_PROTECTED)) != 0;
    if (layout.volume_state != VOLUME_FAILED && !reinitialize && keep && layout.logical_blocks == former.logical_blocks)
        return;
    set_surface_flags(layout, 0);
    write_unlocked(layout.waiting_first_write, 1);
    surface_reinitialize(layout);
    layout.surface_pass_count = 0;
    layout.controller_resets = 0;
    layout.blocks_reassigned = 0;
    layout.surface_pass_time = 0;
    layout.inconsistencies_repaired = 0;
}

void set_zones(unit_config& layout, bool keep, const former_unit& former)
{
    if (!keep) {
        layout.split_cfg_sig = 0;
        init_nwy_zone(layout);
    } else if (std::bit_width(layout.logical_blocks) != std::bit_width(former.logical_blocks)) {
        set_no_access_yet_zones(layout, 0);
        set_no_write_yet_zones(layout, 0);
    }
}

void make_new_identity(u8 unit, unit_config& layout, const former_unit& former)
{
    generate_default_volume_label(unit);
    if (!former.unused)
        forget_boot_volume(former.unique_ID);
    generate_page83_data(layout.unique_ID, global_ris->array_config.configuration_signature);
    SetPendingUAcondition(unit, UA_CONFIGURATION_CHANGED);
}

// Rapid parity initialisation zeroes the members: it is for a new unit only, never for one that keeps its data.
bool initialises_parity(bool keep)
{
    return !keep && (host_buffer.rapid_parity_init & CFG_RAPID_PARITY_INIT) != 0;
}

void settle_volume_state(u8 unit, unit_config& layout, bool keep)
{
    // The unit has to count as one in use while it is compared with the expanding ones.
    const u8 state = layout.volume_state;
    set_volume_state(layout, VOLUME_OK);
    const bool waits_for_expansion = overlaps_expanding_volumes(unit);
    set_volume_state(layout, state);
    if (!waits_for_expansion)
        change_volume_state(unit, VOLUME_OK);
    else if (initialises_parity(keep))
        change_volume_state(unit, VOLUME_RPI_PENDING);
    else
        change_volume_state(unit, VOLUME_NOT_AVAILABLE);

    if (all_have_redundant_path(layout))
        layout.redundant_path_state = PATHS_REDUNDANT;
    latch_failed_drives = false;
    update_logical_unit_state(unit);
    if ((global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION) != 0)
        activate_spare_needed(unit);
    latch_failed_drives = true;
}

// Inside the section. Answers whether the unit kept its data.
bool change_unit(u8 unit, ris_image* fresh, u32 length)
{
    take_configuration(unit, fresh);
    logical_unit& record = unit_record(unit);
    unit_config& layout = record.current;
    ris_array_section& array = global_ris->array_config;
    if (!expand_pending(unit))
        record.pre_expansion = layout;

    former_unit former{.unused = !in_use(layout) || fresh != nullptr,
                       .signature = array.configuration_signature,
                       .logical_blocks = layout.logical_blocks,
                       .unique_ID = {}};
    vmk_Memcpy(former.unique_ID, layout.unique_ID, UNIT_ID_SIZE);
    array.configuration_signature = host_buffer.cfg_sig;
    array.configured_drives = static_cast<u8>(host_buffer.drv_cnt_ctlr.get());

    set_unit_fields(layout);
    snapshot = layout;
    set_layout_fields(layout);
    ignore_what_keeps_the_data(layout);
    const bool keep = keeps_data(unit, layout, former);

    set_spare_states(layout, keep);
    if (!keep)
        place_members(unit, layout, length);
    set_member_states(unit, layout, keep);
    release_spares_taken_as_members(unit);
    restart_surface_analysis(layout, keep, former);
    set_zones(layout, keep, former);
    global_ris->ctlr.cache_failure_map.clear(unit);
    array.expand_stuff.expand_failure_map.clear(unit);
    if (!keep)
        make_new_identity(unit, layout, former);
    if (array.configuration_signature != former.signature)
        array.update_count = 0;

    settle_volume_state(unit, layout, keep);
    if ((global_ris->ctlr.cache_status_flags & RIS_CACHE_CONFIGURED) != 0)
        initialize_cache(global_ris->ctlr.mbytes_for_read_cache, global_ris->ctlr.mbytes_for_write_cache,
                         global_ris->ctlr.cache_disabled_map.words[0], global_ris->ctlr.cache_disabled_map.words[1]);
    write_config_signature();
    array.last_cfg_chg_time = {rtc_ymd, rtc_hms};
    return keep;
}

void finish_change(u8 unit, bool keep)
{
    configure_drive_cache(ALL_DRIVES, nullptr, nullptr);
    IoPathVars.abnormal_volume_state = false;
    if (initialises_parity(keep) && volume_state_unlocked(current_layout(unit)) != VOLUME_RPI_PENDING)
        RPI_handle_unit_request(unit);
    update_last_unit_in_use();
    update_unit_to_array();
    update_dev_tbl_in_ris(ALL_DRIVES);
    if (global_ris->array_config.units_in_use == 1)
        update_box_tbl_in_ris(ALL_BOXES);
    UART_Print("set_cfg: U%02u created or parameters modified\n", unit);
    print_ris(unit);
    save_ris();
    update_drive_leds(ALL_DRIVE_LEDS);
}

void create_or_modify(logical_request& request, u8 unit, u32 length)
{
    if (global_ris != nullptr) {
        const u8 state = volume_state_unlocked(current_layout(unit));
        if (state == VOLUME_RPI_ONGOING || state == VOLUME_RPI_PENDING) {
            UART_Print("set_cfg: Set Config not available for volume state (U%02u, state=%s)!\n", unit,
                       volume_state_ascii(state));
            request.status = REQUEST_INVALID;
            return;
        }
    }
    if (check_overlapping_volumes(unit, sc_drive_map, sc_spare_map, sc_drive_offset, sc_blocks_per_drive) < 0) {
        request.status = REQUEST_INVALID;
        return;
    }

    expand_abort(unit, EXPAND_ABORT_CANCELLED);
    ris_image* fresh = global_ris == nullptr ? get_ris_memory() : nullptr;
    section_guard guard;
    swapped_cables = 0;
    more_swapped_cables = 0;
    const bool keep = change_unit(unit, fresh, length);
    guard.leave();

    // Host requests are held off until the command ends, so nothing reaches the unit's cache meanwhile; dropping its
    // lines waits for their transfers, which the section does not allow.
    if (!keep)
        invalidate_cache_for_volume(unit);
    finish_change(unit, keep);
}

// From the pause on, every outcome leaves through here.
void set_configuration(logical_request& request, u8 unit, u32 length)
{
    if (IoPathVars.abnormal_volume_state && DirtyQLength() != 0) {
        UART_Print("Set Configuration failure: Abnormal volume state with dirty cache\n");
        request.status = REQUEST_INVALID;
        return;
    }
    if (diag_data_retention_testing()) {
        UART_Print("Set Configuration failure: Data Retention test in progress\n");
        request.status = REQUEST_INVALID;
        return;
    }
    IoPathVars.host_io_seen = true;
    if (!configuration_buffer_valid(host_buffer, length)) {
        request.status = REQUEST_INVALID;
        return;
    }
    if (nvram_dumb_hba_mode()) {
        UART_Print("set_cfg: setcfg not allowed in HBA mode\n");
        request.status = REQUEST_INVALID;
        return;
    }
    if (host_buffer.drv_cnt_unit == 0)
        delete_logical_unit(request, unit);
    else
        create_or_modify(request, unit, length);
}

} // namespace

command_result bmic_set_configuration(logical_request& request)
{
    vmk_Memset(&host_buffer, 0, sizeof(host_buffer));
    const u32 length = static_cast<u32>(min<u64>(sg_byte_count(request), sizeof(host_buffer)));
    copy_from_host(request, &host_buffer, length);

    const u8 unit = request.unit;
    if (unit >= CONFIGURABLE_UNITS) {
        UART_Print("set_cfg: U%02u >= U%02u!\n", unit, CONFIGURABLE_UNITS);
        return refuse(request);
    }
    if (length < SHORTEST_BUFFER) {
        UART_Print("set_cfg: buffer too short (%u bytes)\n", length);
        return refuse(request);
    }

    quiesce_other_host_requests(&request, true);
    set_volume_raid_offload_enabled(unit, false);
    background_suspend();
    set_configuration(request, unit, length);
    update_volume_raid_offload(unit);
    surface_restart();
    background_resume();
    return COMMAND_COMPLETE;
}
