// Loads the configuration: chooses among the drives' copies, follows drives that have moved, and works out what the
// absent and the new drives mean for each unit.
//
// When the drives that are there could be the wrong ones, the load holds back: it activates no spare and saves nothing,
// so that putting the right drives back and starting again loses nothing.
#include "ris/load.h"

#include "bkgnd/erase.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "bmic/volume_identity.h"
#include "cache/cache.h"
#include "core/drive_bringup.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "log/log.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/remap.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/candidate.h"
#include "ris/drive_state.h"
#include "ris/migration.h"
#include "ris/offload.h"
#include "ris/print.h"
#include "ris/queries.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "util/bits.h"

u32 configuration_signature;
bool ris_load_complete;

namespace {

constexpr u8 NAA_MASK = 0xF0;
constexpr u8 NAA_REGISTERED_EXTENDED = 0x60;

struct config_load {
    bool force;
    bool was_abnormal;
    ris_candidate* candidates;
    ris_image_list images;
    u64 units_to_review; // their states are to be derived anew, and their spares activated
    bool changed;        // the image is to be saved
    bool hold;

    std::span<ris_candidate> all() const { return {candidates, MAX_DRIVES}; }
    void review(u8 unit) { units_to_review |= u64{1} << unit; }
};

u32 signature_of(const ris_candidate& candidate)
{
    return candidate.image->array_config.configuration_signature;
}

u32 update_count_of(const ris_candidate& candidate)
{
    return candidate.image->array_config.update_count;
}

// ---- The choice

void read_copies(config_load& load)
{
    drive_was_configured = 0;
    // Where no box has moved, each bay holds what it held before.
    for (u8 drive = 0; drive < MAX_DRIVES; drive++)
        load.candidates[drive].old_position = drive;
    for (u8 drive : set_bits(present_drives())) {
        read_ris(drive, load.candidates[drive], load.images);
        if (load.candidates[drive].image != nullptr)
            drive_was_configured |= bit(drive);
    }
}

u32 count_signature(const config_load& load, u32 signature, u32 drives = ~u32{0})
{
    u32 count = 0;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const ris_candidate& candidate = load.candidates[drive];
        count += (drives & bit(drive)) != 0 && candidate.image != nullptr && signature_of(candidate) == signature;
    }
    return count;
}

bool same_layout(const unit_config& ours, const unit_config& theirs)
{
    return in_use(theirs) && theirs.cfg_sig == ours.cfg_sig && theirs.ft_mode == ours.ft_mode &&
           theirs.data_dist_mode == ours.data_dist_mode && theirs.physical_drive_count == ours.physical_drive_count &&
           theirs.primary_drive_count == ours.primary_drive_count &&
           theirs.distribution_factor == ours.distribution_factor && theirs.drive_offset == ours.drive_offset &&
           theirs.blocks_per_drive == ours.blocks_per_drive && theirs.logical_blocks == ours.logical_blocks &&
           vmk_Memcmp(theirs.drive_list, ours.drive_list, ours.physical_drive_count) == 0;
}

// Another copy holds a unit that this one holds too, alike, and shows there as failed or being rebuilt the member that
// this copy shows whole: this drive left the unit, and missed the saves of that copy, which is the newer one.
bool missed_saves_of_another(const config_load& load, const ris_candidate& candidate)
{
    const u8 drive = candidate.drive_index;
    for (const ris_candidate& other : load.all()) {
        if (other.image == nullptr || signature_of(other) == signature_of(candidate))
            continue;
        for (u8 unit = 0; unit < MAX_UNITS; unit++) {
            const unit_config& own = candidate.image->array_config.units[unit].current;
            const unit_config& theirs = other.image->array_config.units[unit].current;
            if (in_use(own) && same_layout(own, theirs) && has_bit(member_map(own), drive) &&
                own.unit_drive_state[drive] == DRIVE_OK && theirs.unit_drive_state[drive] != DRIVE_OK)
                return true;
        }
    }
    return false;
}

// The drives whose copies count in a vote among signatures: those that missed no other copy's saves, or all of them
// when each did.
u32 voting_drives(const config_load& load)
{
    u32 drives = 0;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const ris_candidate& candidate = load.candidates[drive];
        if (candidate.image != nullptr && !missed_saves_of_another(load, candidate))
            drives |= bit(drive);
    }
    return drives != 0 ? drives : ~u32{0};
}

// The signature that this controller saved last, or else the one on most drives. A drive that went away and came
// back with the configuration that it had then does not count, or it could bring back what was changed meanwhile.
// Nor does it count for the saved signature: a save that changed the signature writes it to the controller only after
// the drives, so when the power goes in between, the old one may be found on such a drive alone.
void choose_signature(config_load& load)
{
    configuration_signature = local_nvram_contents.config_signature;
    const u32 voters = voting_drives(load);
    if (load.images.count != 0 && count_signature(load, configuration_signature, voters) == 0) {
        UART_Print("load_config() cfg sig in NVRAM (0x%X) does not match any drives\n", configuration_signature);
        for (const ris_candidate& candidate : load.all()) {
            if (candidate.image != nullptr && count_signature(load, signature_of(candidate), voters) >
                                                  count_signature(load, configuration_signature, voters))
                configuration_signature = signature_of(candidate);
        }
    }
    for (ris_candidate& candidate : load.all())
        candidate.valid = candidate.image != nullptr && signature_of(candidate) == configuration_signature;
}

// A drive that has changed bays counts too: it may be the only one that is up to date.
void keep_newest_copies(config_load& load)
{
    u32 newest = 0;
    for (const ris_candidate& candidate : load.all()) {
        if (!candidate.valid)
            continue;
        newest = max(newest, update_count_of(candidate));
        swapped_cables &= ~SWAPPED_UNSUPPORTED;
    }
    for (ris_candidate& candidate : load.all())
        candidate.valid = candidate.valid && update_count_of(candidate) == newest;
}

const ris_image* choose_image(config_load& load)
{
    choose_signature(load);
    keep_newest_copies(load);

    const ris_image* chosen = all_consistent(load.candidates);
    if (chosen == nullptr)
        chosen = vote(load.candidates);
    for (ris_candidate& candidate : load.all())
        candidate.valid = candidate.valid && consistent(candidate.image, chosen);
    return unique_drive_ids(load.candidates) ? chosen : nullptr;
}

void install(const ris_image& chosen)
{
    ris_image* image = get_ris_memory();
    vmk_Memcpy(image, &chosen, RIS_SIZE);
    global_ris = image;
    get_oldest_event();
    swapped_cables = 0;
}

void print_candidates(const config_load& load)
{
    UART_Print("load_config debug info (NULL RIS, sc=0x%X, ymsc=0x%X):\n", swapped_cables, yet_more_swapped_cables);
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const ris_candidate& candidate = load.candidates[drive];
        if (candidate.image != nullptr) {
            UART_Print("  RIS D=0x%02X ID=0x%02X V=%u Sig=0x%08X UC=0x%X\n", drive, candidate.drive_index,
                       candidate.valid, signature_of(candidate), update_count_of(candidate));
        }
    }
}

// ---- Migration

// An interrupted expansion has part of its data in the cache module, which must then be the same one.
void check_interrupted_expansion()
{
    if (global_ris->array_config.expand_stuff.expand_in_progress != 0 && !cache_data_is_waiting() &&
        (global_ris->ctlr.cache_cfg_flags & CCF_IGNORE_BACKUP_POWER) == 0 && !configuration_sig_match())
        IoPathVars.abnormal_volume_state = true;
}

// Positions are looked up in the image as it was before the first move.
bool was_configured(u8 drive)
{
    ris_image* rewritten = global_ris;
    if (global_ris_copy != nullptr)
        global_ris = global_ris_copy;
    bool answer = configured(drive);
    global_ris = rewritten;
    return answer;
}

void follow_moved_drive(config_load& load, u8 slot)
{
    const ris_candidate& candidate = load.candidates[slot];
    u8 former = candidate.valid ? candidate.drive_index : candidate.old_position;
    if (former == slot)
        return;

    if (!candidate.valid) {
        if (!was_configured(former))
            return;
        if (drive_params[former].drive_present)
            UART_Print("Box move based RIS inconsistent(or spare) drive position change from %u to %u\n", former, slot);
        else
            UART_Print("Box move based RIS missing drive position change from %u to %u\n", former, slot);
    }
    load.changed |= MoveDrive(former, slot, load.candidates);
}

// A unit that already holds a working SSD has to accept one as a replacement.
void widen_drive_type(unit_config& layout)
{
    bool has_ssd = false;
    for (u8 member : members(layout)) {
        u8 drive = layout.replacement_map[member];
        has_ssd |= drive_params[drive].drive_present && drive_params[drive].is_solid_state() &&
                   layout.unit_drive_state[drive] == DRIVE_OK;
    }

    u8& mix = layout.drive_type_mix;
    if (has_ssd && mix == MIX_SATA_HDD)
        mix = MIX_SATA;
    else if (has_ssd && mix == MIX_SAS_HDD)
        mix = MIX_SAS;
    else if (mix == MIX_UNSET || mix > MIX_SATA)
        mix = MIX_ANY;
}

// May drop the configuration.
void migrate(config_load& load)
{
    HandleMissingBox(load.candidates);
    check_interrupted_expansion();
    GetDriveMoveMapFromBoxMvmnt(load.candidates);
    for (u8 slot = 0; slot < MAX_DRIVES; slot++)
        follow_moved_drive(load, slot);

    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        ris_candidate& candidate = load.candidates[drive];
        if (candidate.image != nullptr && !candidate.valid)
            load.changed |= MoveArray(drive, candidate);
    }
    for (u8 unit : units_in_use())
        widen_drive_type(current_layout(unit));

    if (MoveSpares(load.candidates, load.changed)) {
        UART_Print("\n\nload_config() RIS Update needed, Moved Spare D%03u\n", NO_DRIVE);
        load.changed = true;
    }
    load.hold = MoveCleanup();
    if (load.hold || (PALMGR.addFlags & MGR_EXPANDER_SEEN) == 0)
        return;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (drive_params[drive].drive_present && !configured(drive))
            search_for_missing_drive_replacement(drive, 0);
    }
}

// ---- Reconciliation

// Older firmware left these out.
void derive_group_counts(unit_config& layout)
{
    if (layout.data_dist_mode != DIST_PARITY_GROUPS) {
        layout.num_parity_groups = 1;
        layout.drives_per_group = layout.physical_drive_count;
    }
    layout.parity_drives_per_group = layout.drives_per_group - layout.primary_drive_count;
    if (layout.ft_mode == FT_RAID1)
        layout.mirror_copies = 2;
}

// The latch is not stored, but the map of exchanged members is.
void reconsider_failed_unit(config_load& load, u8 unit)
{
    unit_config& layout = current_layout(unit);
    disable_vol_state_change_log = true;
    update_logical_unit_state(unit);
    disable_vol_state_change_log = false;
    if (layout.volume_state == VOLUME_FAILED)
        return;

    load.changed = true;
    if (layout.media_exchange_map == drive_bitmap{}) {
        log_event(EVENT_UNIT_STATE_CHANGED, unit, VOLUME_FAILED, layout.volume_state, layout.spare_status);
        return;
    }
    add_unit_flags(layout, UNIT_FAILED_AT_LOAD);
    sldd[unit].media_exchange_needed = true;
    set_volume_state(layout, VOLUME_FAILED);
}

void prepare_units(config_load& load)
{
    latch_failed_drives = true;
    for (u8 unit : units_in_use()) {
        derive_group_counts(current_layout(unit));
        derive_group_counts(*get_logical_data(unit));
    }
    if (!dual_domain_supported)
        ris_clear_redundant_path_fields();
    erase_restart();

    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        remove_unit_flags(current_layout(unit), UNIT_FAILED_AT_LOAD);
        if (current_layout(unit).volume_state == VOLUME_FAILED)
            reconsider_failed_unit(load, unit);
    }
}

// Returns whether any member is known to have failed.
bool take_stock_of_drives()
{
    ris_array_section& array = global_ris->array_config;
    bool any_failed = false;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const drive_parameters& params = drive_params[drive];
        if (!params.drive_present && params.init_failure_reason != DRIVE_FAIL_NONE)
            array.failure_reason[drive] = params.init_failure_reason;
        if (drive_in_unit(drive, ALL_UNITS)) {
            drive_was_configured |= bit(drive);
            any_failed |= array.drive_state[drive] == DRIVE_FAILED;
        }
    }
    return any_failed;
}

// The chosen image places this very drive here; its own copy may still give the bay it had before a move.
bool recorded_here(u8 drive)
{
    const ris_device_entry& entry = global_ris->disk.device[drive];
    return (entry.flags & RIS_DEVICE_DISK_PRESENT) != 0 &&
           vmk_Memcmp(entry.identity, drive_params[drive].serial_number, sizeof(entry.identity)) == 0;
}

// The power went during the last save, before this drive's turn. That save may have been the one that followed the
// drive to another bay. A save made while the cache waits to be restored leaves the update count as it was, so the
// copy from before it carries the same count as the one chosen; that the drive is still whole in the chosen copy says
// it missed no write, since a member that drops out is failed there.
bool only_missed_last_save(const ris_candidate& candidate, u8 drive)
{
    const ris_array_section& array = global_ris->array_config;
    if (candidate.image == nullptr)
        return false;
    const u32 count = update_count_of(candidate);
    return (candidate.drive_index == drive || recorded_here(drive)) &&
           signature_of(candidate) == array.configuration_signature &&
           (count + 1 == array.update_count || count == array.update_count) && array.drive_state[drive] == DRIVE_OK;
}

// The unit that the save in flight was making: the command that made it had not ended, so nothing was written to it
// that anyone was told is there, and no drive's data on it is worth more than another's.
bool made_by_interrupted_save(const unit_config& ours, const unit_config& theirs)
{
    return !in_use(theirs) && ours.cfg_sig == global_ris->array_config.configuration_signature;
}

// A change of the signature comes with the change of a unit, which it makes, alters or deletes. Two copies whose units
// are all alike, and whose signatures alone differ, are not the two sides of one change.
bool units_differ(const ris_image& ours, const ris_image& theirs)
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        const unit_config& a = ours.array_config.units[unit].current;
        const unit_config& b = theirs.array_config.units[unit].current;
        if (in_use(a) != in_use(b) || (in_use(a) && a.cfg_sig != b.cfg_sig))
            return true;
    }
    return false;
}

// The power went during a save that changed the configuration, and this drive's copy is of the configuration before or
// after that change, while the other drives' copies were chosen. Every unit that the drive serves there is still the
// same unit in the drive's copy, made under the same signature and with the drive in it: its data is that unit's. The
// one exception is the unit that the change itself was making, which the copy from before it does not hold yet. A drive
// of another array carries units of other signatures, so it passes for none of ours.
bool got_interrupted_change(const ris_candidate& candidate, u8 drive)
{
    const ris_array_section& array = global_ris->array_config;
    if (candidate.image == nullptr || candidate.drive_index != drive ||
        signature_of(candidate) == array.configuration_signature || array.drive_state[drive] != DRIVE_OK ||
        !units_differ(*global_ris, *candidate.image))
        return false;

    bool serves_a_unit = false;
    bool met_new_unit = false;
    for (u8 unit : units_in_use()) {
        if (!drive_in_unit(drive, unit))
            continue;
        const unit_config& ours = current_layout(unit);
        const unit_config& theirs = candidate.image->array_config.units[unit].current;
        if (drive_in_old_unit(drive, unit))
            return false;
        // A change makes one unit at most.
        if (!met_new_unit && made_by_interrupted_save(ours, theirs)) {
            met_new_unit = true;
            continue;
        }
        if (!same_layout(ours, theirs) || ours.replacement_map[drive] != theirs.replacement_map[drive] ||
            theirs.unit_drive_state[drive] != DRIVE_OK)
            return false;
        serves_a_unit = true;
    }
    return serves_a_unit;
}

void accept_replacement(config_load& load, u8 drive)
{
    global_ris->array_config.remap_data.remapped_blocks[drive] = 0;
    global_ris->array_config.drive_state[drive] = DRIVE_REBUILDING;
    load.changed |= drive_in_unit(drive, ALL_UNITS);
    for (u8 unit : units_in_use()) {
        if (drive_in_unit(drive, unit) || spare_for_unit(drive, unit)) {
            set_drive_state(current_layout(unit), drive, DRIVE_REBUILDING);
            load.review(unit);
        }
    }
}

// A good member was exchanged where a failed one should have been.
void refuse_replacement(config_load& load, u8 drive)
{
    for (u8 unit : units_in_use()) {
        if (drive_in_unit(drive, unit) || drive_in_old_unit(drive, unit)) {
            set_drive_state(current_layout(unit), drive, DRIVE_WRONG_REPLACE);
            change_volume_state(unit, VOLUME_WRONG_REPLACE);
        }
    }
    global_ris->array_config.drive_state[drive] = DRIVE_WRONG_REPLACE;
    IoPathVars.abnormal_volume_state = true;
    load.hold = true;
}

// For a drive that is there, but does not carry the chosen configuration.
void place_new_drive(config_load& load, u8 drive, bool any_member_failed)
{
    ris_array_section& array = global_ris->array_config;
    // An active spare, and a drive that an expansion is still moving data from, are members too.
    bool is_member = drive_in_unit(drive, ALL_UNITS) || drive_in_old_unit(drive, ALL_UNITS);

    if (is_member || spared(drive)) {
        rebuild_progress& rebuild = array.rebuilds[0];
        if (rebuild.blocks_left_to_rebuild != 0 && rebuild.drive_rebuilding == drive)
            rebuild = {};
        if (is_member && any_member_failed && array.drive_state[drive] == DRIVE_OK)
            refuse_replacement(load, drive);
        else
            accept_replacement(load, drive);
    }
    for (u8 unit : units_in_use()) {
        if (drive_in_old_unit(drive, unit))
            set_drive_state(pre_expansion_layout(unit), drive, DRIVE_REBUILDING);
    }
}

void note_absent_drive(config_load& load, u8 drive)
{
    bool is_missed = false;
    for (u8 unit : units_in_use()) {
        unit_config& layout = current_layout(unit);
        if (!drive_in_unit(drive, unit) || layout.unit_drive_state[drive] == DRIVE_FAILED)
            continue;
        set_drive_state(layout, drive, DRIVE_FAILED);
        change_volume_state(unit, VOLUME_LOOSE_CABLE);
        load.review(unit);
        is_missed = true;
    }
    if (!is_missed)
        return;

    global_ris->array_config.drive_state[drive] = DRIVE_FAILED;
    if (global_ris->ctlr.auto_drive_slamming == 0 && (load.was_abnormal || !load.force)) {
        IoPathVars.abnormal_volume_state = true;
        load.hold = true;
    }
}

void fail_if_unsuitable(config_load& load, u8 drive)
{
    u64 needed = 0;
    if (global_ris->array_config.drive_state[drive] == DRIVE_REBUILDING && !valid_replacement_type(drive)) {
        fail_drive(drive, nullptr, DRIVE_FAIL_WRONG_TYPE_AT_LOAD);
        load.changed = true;
    } else if (!valid_replacement_size(drive, &needed) &&
               request_failed(set_drive_capacity(drive, needed, nullptr, nullptr))) {
        fail_drive(drive, nullptr, DRIVE_FAIL_TOO_SMALL_AT_LOAD);
        load.changed = true;
    }
}

void reconcile_drives(config_load& load)
{
    bool any_member_failed = take_stock_of_drives();
    for (u8 drive : set_bits(present_drives())) {
        const ris_candidate& candidate = load.candidates[drive];
        if (!candidate.valid && !drive_params[drive].array_drive_added && !only_missed_last_save(candidate, drive) &&
            !got_interrupted_change(candidate, drive))
            place_new_drive(load, drive, any_member_failed);
    }
    if (!load.hold) {
        for (u8 drive : set_bits(~present_drives()))
            note_absent_drive(load, drive);
    }

    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (drive_params[drive].drive_present) {
            fail_if_unsuitable(load, drive);
            continue;
        }
        for (logical_unit& unit : global_ris->array_config.units)
            assign_unlocked(unit.current.media_exchange_map, drive, false);
    }
}

void review_units(config_load& load)
{
    if (!load.hold) {
        for (u8 unit : set_bits(load.units_to_review)) {
            update_logical_unit_state(unit);
            activate_spare_needed(unit);
        }
        load.changed |= update_logical_unit_redundant_path_flags(true, ALL_UNITS);
    }
    for (logical_unit& unit : global_ris->array_config.units)
        unit.current.spare_status &= ~(SPARE_REBUILDING | SPARE_PREDICTIVE_REBUILDING);
    update_global_drive_states();
}

void apply_controller_settings(const config_load& load)
{
    const ris_controller& ctlr = global_ris->ctlr;
    IoPathVars.validate_command_lists = ctlr.validate_command_lists != 0;
    IoPathVars.disable_elevator = ctlr.disable_elevator != 0;
    IoPathVars.elevator_limit = ctlr.elevator_limit;
    IoPathVars.max_drive_queue_depth = ctlr.max_drive_queue_depth;
    PALMGR.path_selection_method = ctlr.device_path_selection_method;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        configure_drive_cache(drive, nullptr, nullptr);
        configure_queue_depth(drive);
    }

    if (global_ris->header.version <= RIS_VERSION_LAST_OLD_REBUILD) {
        for (rebuild_progress& rebuild : global_ris->array_config.rebuilds)
            rebuild = {};
    }
    if (ctlr.auto_drive_slamming != 0 || (load.force && !IoPathVars.abnormal_volume_state))
        rebuild_needed = true;
}

void complete_unit(config_load& load, u8 unit)
{
    unit_config& layout = current_layout(unit);
    if ((layout.unique_ID[0] & NAA_MASK) != NAA_REGISTERED_EXTENDED) {
        generate_page83_data(layout.unique_ID, layout.cfg_sig);
        load.changed = true;
    }
    if (layout.volume_state == VOLUME_NOT_AVAILABLE && !overlaps_expanding_volumes(unit)) {
        update_logical_unit_state(unit);
        load.changed |= layout.volume_state != VOLUME_NOT_AVAILABLE;
    } else {
        update_spare_status(unit);
    }
}

void reconcile(config_load& load)
{
    prepare_units(load);
    reconcile_drives(load);
    review_units(load);
    load.changed |= UpdateBoxMove();
    apply_controller_settings(load);
    for (u8 unit : units_in_use())
        complete_unit(load, unit);
}

// ---- Completion

void resume_remap(const config_load& load)
{
    ris_remap_record& remap = global_ris->array_config.remap_data;
    if (remap.in_progress == 0)
        return;
    if (load.candidates[remap.drive].valid) {
        finish_remap();
    } else {
        remap.in_progress = 0;
        save_ris();
    }
}

void finish(const config_load& load)
{
    for (ris_image* image : std::span(load.images.images, load.images.count))
        free_ris_memory(image);
    cache_compare_update_count();
    stage_loaded_ris();
    update_last_unit_in_use();
    update_unit_to_array();
    if (load.changed)
        update_dev_tbl_in_ris(ALL_DRIVES);

    ris_load_complete = true;
    if (load.changed && !load.hold)
        save_ris();
    if (global_ris != nullptr)
        resume_remap(load);

    __mem_free(MEM_LPRAM, load.candidates);
    RPI_init();
    update_volume_raid_offload(ALL_UNITS);
    print_ris(ALL_UNITS);
}

} // namespace

void load_config(bool force)
{
    if (global_ris != nullptr) {
        UART_Print("\nERROR: LOAD_CONFIG is exiting because we already have a RIS!!\n");
        return;
    }
    if (nvram_dumb_hba_mode()) {
        UART_Print("\nNVRAM is configured for dumb-HBA-only mode -- ignoring RIS metadata\n");
        return;
    }

    config_load load = {
        .force = force,
        .was_abnormal = IoPathVars.abnormal_volume_state,
        .candidates = mem_alloc_zeroed<ris_candidate>(MEM_LPRAM, MEM_NO_WAIT, MAX_DRIVES),
    };
    if (load.candidates == nullptr) {
        UART_Print("\n Cannot allocate enough memory for drive_ris_data array !!!\n");
        LOCKUP(LU_MEM_ZLPALLOC_FAILED);
    }
    IoPathVars.abnormal_volume_state = false;

    read_copies(load);
    if (const ris_image* chosen = choose_image(load)) {
        install(*chosen);
        migrate(load);
    } else {
        print_candidates(load);
    }
    if (global_ris != nullptr)
        reconcile(load);
    finish(load);
}
