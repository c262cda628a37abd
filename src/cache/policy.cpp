// The decision whether the write-back cache may run. Every path that changes a condition it looks at calls
// update_cache_status: the host and flush paths after memory errors, the configuration commands, the restart, capacity
// expansion, and the background task through check_batteries.
//
// The rules are taken in a fixed order, and the first that holds names the reason the cache is off. The decision and
// the flags it reads change inside the firmware-wide section.
#include "bkgnd/expansion.h"
#include "cache/backup_power.h"
#include "cache/cache.h"
#include "cache/cache_setup.h"
#include "cache/flash_backup.h"
#include "cache/module.h"
#include "cache/records.h"
#include "cache/status_policy.h"
#include "hal_norvik/battery.h"
#include "halapi/cache_memory.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/section.h"
#include "parse/event.h"
#include "parse/parse_task.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "util/bits.h"

u32 cache_size_MiB;
u32 non_backed_cache_size;
bool daughter_board_attached;
// Counts the charged units, while battery_count counts those present. It is held at 0 whenever
// battery_count is 0.
u8 good_battery_count;
u8 battery_status;
u8 last_check_batts_present;
// Set when the last present unit disappears. update_battery_status does not clear it when units
// return, so the rule that reads it goes on holding.
bool battery_hot_removed_flag;
bool wcxc_error_logging;
u32 cache_read_error_count;
u32 cache_write_error_count;
// Set after each change made here to the stored status flags in the controller's settings, not
// only for ECC errors.
unlocked<bool> ecc_error_needs_logging;

namespace {

constexpr u32 SMALL_CACHE_MIB = 1024;
// In the test mode of the backup status, it changes so often.
constexpr u32 BATTERY_TOGGLE_TICKS = 800;
// Byte 10 of the flash module's status block: bits 4-5 are 01 while the capacitor is charged and usable.
constexpr u8 FLASH_CHARGE_STATE_MASK = 0x30;
constexpr u8 FLASH_CHARGE_STATE_READY = 0x10;
constexpr u8 NVRAM_DATA_AT_RISK = CACHE_NVRAM_FLAG_BATTERY_STATUS | CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED;

// A controller without cache memory and without a backup module, where the cache can never run.
bool no_cache_hardware()
{
    return wcxc_ram_size == 0 && rc_ram_size == 0 && fbwc_flash_data.backup_power_kind == FBWC_NO_MODULE;
}

// Null until the configuration is loaded; callers must treat that as a cache that is not
// configured.
ris_controller* settings()
{
    return global_ris != nullptr ? &global_ris->ctlr : nullptr;
}

bool diag_option(u32 bit)
{
    return (IoPathVars.diags_options & bit) != 0;
}

bool super_capacitor_module()
{
    return fbwc_flash_data.backup_power_kind == FBWC_SUPER_CAPACITOR_MODULE;
}

bool cache_restricted()
{
    return (board_get_marketing_restrictions() & RESTRICT_CACHE) != 0;
}

// The rules on backup power and flash state do not count.
bool backup_rules_skipped(const ris_controller& ctlr)
{
    return (ctlr.cache_cfg_flags & CCF_IGNORE_BACKUP_POWER) || diag_option(DIAG_IGNORE_BACKUP_POWER);
}

bool code_stored(const ris_controller& ctlr)
{
    return (ctlr.cache_status_flags & RIS_CACHE_DISABLE_CODE_STORED) != 0;
}

void drop_stored_code(ris_controller& ctlr)
{
    ctlr.cache_status_flags &= ~RIS_CACHE_DISABLE_CODE_STORED;
    ctlr.cache_disable_code = 0;
    ecc_error_needs_logging = true;
}

// The first rule that holds gives the code; false when none holds and the cache may run.
bool disabling_code(const ris_controller& ctlr, u16& code)
{
    const fbwc_state& flash = fbwc_flash_data;
    const bool skip = backup_rules_skipped(ctlr);
    // This looks at units present, charged or not; the later test of good_battery_count looks at
    // charge.
    const bool too_few_units = battery_count < min_good_battery_count;
    const auto off = [&code](u16 reason) {
        code = reason;
        return true;
    };
    // With an FBWC error the search goes on although the size is 0, so that a later rule can name
    // the error itself as the reason.
    if (cache_size_MiB == 0 && !flash.fbwc_error)
        return off(CACHE_OFF_NO_MEMORY);
    if (!board_has_compatible_cache_module())
        return off(CACHE_OFF_NO_COMPATIBLE_MODULE);
    if (cache.wrong_configuration_signature)
        return off(CACHE_OFF_WRONG_SIGNATURE);
    if (cache.cache_mem_read_error)
        return off(CACHE_OFF_MEMORY_READ_ERROR);
    if (cache.cache_mem_write_error)
        return off(CACHE_OFF_MEMORY_WRITE_ERROR);
    if (cache.too_many_retired_lines)
        return off(CACHE_OFF_TOO_MANY_RETIRED_LINES);
    // The code is whatever the settings hold, so those must be loaded before
    // restore_stored_disable_code is set.
    if (cache.restore_stored_disable_code)
        return off(ctlr.cache_disable_code);
    if (cache.restored_code_19)
        return off(CACHE_OFF_STORED_19);
    if (!skip) {
        if (flash.backup_failed)
            return off(CACHE_OFF_FLASH_BACKUP_FAILED);
        if (flash.restore_failed)
            return off(CACHE_OFF_FLASH_RESTORE_FAILED);
        if (flash.fbwc_error)
            return off(CACHE_OFF_FBWC_FATAL_ERROR);
        // A charge error is tolerated only while a brown-out restore is held and the background
        // task is not using the cache memory; if either condition fails, the cache goes off.
        if (flash.charge_error && !(brown_out_restore_held() && !cache.bkgnd_using_cache_ram))
            return off(CACHE_OFF_SUPERCAP_CHARGE_ERROR);
    }
    if (cache.host_flush_disable)
        return off(CACHE_OFF_HOST_FLUSH);
    if (unsupported_cache_module)
        return off(CACHE_OFF_UNSUPPORTED_MODULE);
    // Missing units alone turn the cache off only on boards with the cache restriction. Other
    // boards reach the later rule, which also needs FBWC_STATUS_NO_SUPERCAP_AT_RESTORE.
    if (!skip && too_few_units && cache_restricted() && !brown_out_restore_held())
        return off(flash_backed() ? CACHE_OFF_FBWC_TOO_FEW_CAPACITORS : CACHE_OFF_TOO_FEW_BATTERIES);
    // A battery_count of 0 passes here, since without units there is no charge to wait for. With
    // two units present, a minimum of two and one charged, the cache stays off.
    if (!skip && battery_count != 0 && good_battery_count < min_good_battery_count)
        return off(flash_backed() ? CACHE_OFF_SUPERCAP_CHARGING : CACHE_OFF_BATTERIES_NOT_CHARGED);
    // A running erase is tested before a needed one, so it is reported under its own code even
    // when both bits are set.
    if (flash.erase_flash_memory & FBWC_ERASE_RUNNING)
        return off(CACHE_OFF_FLASH_ERASE_RUNNING);
    if ((flash.erase_flash_memory & FBWC_ERASE_NEEDED) || cache.trying_to_config)
        return off(CACHE_OFF_TEMPORARILY);
    if (cache.bkgnd_using_cache_ram)
        return off(CACHE_OFF_MEMORY_LENT);
    // Unlike the neighbouring power rules, this one also holds when the backup rules are skipped.
    if (battery_hot_removed_flag)
        return off(CACHE_OFF_BATTERY_REMOVED);
    if (!skip && (flash.fbwc_status_flags & FBWC_STATUS_NO_SUPERCAP_AT_RESTORE) && too_few_units &&
        !brown_out_restore_held() && !cache_restricted())
        return off(CACHE_OFF_FBWC_TOO_FEW_CAPACITORS);
    // update_cache_status raises this request when the cache goes off, so old contents are emptied
    // before the cache can run again. PARSE is woken from here only when no earlier rule keeps the
    // cache off.
    if (cache.invalidate_pending) {
        // PARSE drains and empties the cache, then clears the request.
        wake_parse_task();
        return off(CACHE_OFF_TEMPORARILY);
    }
    if (cache.component_flash_active)
        return off(CACHE_OFF_TEMPORARILY);
    return false;
}

// The cache came on again; the host hears of it where a persistent code had kept it off.
void report_enabled(const ris_controller& ctlr, u16 last_code, bool old_enabled)
{
    // The stored code must still be there at this point, which is why the caller drops repaired
    // codes only afterwards. old_enabled is false here, so get_cache_status reports the enabled
    // state with code 0 instead of the stored code.
    if (code_stored(ctlr)) {
        u16 code = 0;
        u32 status = 0;
        get_cache_status(code, status, old_enabled);
        log_event(EVENT_CACHE_ENABLED, code, status);
    }
    if (last_code == CACHE_OFF_SUPERCAP_CHARGING)
        UART_Print("The Super-cap is charged and the cache has been enabled.\n");
}

// A persistent code is stored and logged once; the backup power has nothing more to keep.
void record_persistent_code(ris_controller& ctlr, u8& nvram_code)
{
    // Set before the early return: the caller writes this value to NVRAM on every update, and a
    // code that was already stored would otherwise be replaced there by 0.
    nvram_code = static_cast<u8>(cache.disable_code);
    // The same code again is neither stored nor logged, but a different persistent code replaces
    // the old one and is logged as a new event.
    if (code_stored(ctlr) && ctlr.cache_disable_code == static_cast<u8>(cache.disable_code))
        return;
    ctlr.cache_status_flags |= RIS_CACHE_DISABLE_CODE_STORED;
    ctlr.cache_disable_code = static_cast<u8>(cache.disable_code);
    ecc_error_needs_logging = true;
    u16 code = 0;
    u32 status = 0;
    get_cache_status(code, status, false);
    log_event(EVENT_CACHE_DISABLED, code, status);
    if (!brown_out_restore_held())
        turn_batteries_off();
}

// Stored codes whose cause the attached capacitor, or a flash found again, has removed.
void drop_repaired_codes(ris_controller& ctlr)
{
    // Dropping a code clears only the stored record. The decision in cache.enabled has already
    // been made and stays as it is until the next update.
    if (!fbwc_flash_data.supercap_present || !code_stored(ctlr))
        return;
    const u8 stored = ctlr.cache_disable_code;
    if (stored == CACHE_OFF_BATTERY_REMOVED || stored == CACHE_OFF_FBWC_TOO_FEW_CAPACITORS)
        drop_stored_code(ctlr);
    else if ((stored == CACHE_OFF_FLASH_BACKUP_FAILED || stored == CACHE_OFF_FLASH_RESTORE_FAILED) &&
             fbwcflsh_clear_error_flash_mem_present())
        drop_stored_code(ctlr);
}

// A capacitor charge error that is gone lets the cache be built again as configured.
void recover_from_charge_error(ris_controller& ctlr)
{
    if (!code_stored(ctlr) || ctlr.cache_disable_code != CACHE_OFF_SUPERCAP_CHARGE_ERROR)
        return;
    // Dropped before the rebuild, so that a status update made during initialize_cache finds no
    // stored code and cannot start a second rebuild from here.
    drop_stored_code(ctlr);
    if (ctlr.cache_status_flags & RIS_CACHE_CONFIGURED)
        initialize_cache(ctlr.mbytes_for_read_cache, ctlr.mbytes_for_write_cache, ctlr.cache_disabled_map.words[0],
                         ctlr.cache_disabled_map.words[1]);
}

void write_cache_nvram(u8 status_code)
{
    cache_nvram_contents.cache_status_code = status_code;
    I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
}

bool nvram_belongs_to_this_configuration()
{
    return global_ris != nullptr &&
           cache_nvram_contents.config_signature.get() == global_ris->array_config.configuration_signature;
}

bool unacknowledged_flash_failure()
{
    // A failure counts as news until its own reported bit is set in charge_error_seen, so
    // acknowledging a restore failure does not hide a backup failure.
    const fbwc_state& flash = fbwc_flash_data;
    return (flash.restore_failed && !(flash.charge_error_seen & FBWC_RESTORE_FAILURE_REPORTED)) ||
           (flash.backup_failed && !(flash.charge_error_seen & FBWC_BACKUP_FAILURE_REPORTED));
}

// The state of the data that the cache held before this start.
u32 preserved_data_bits()
{
    const u8 nvram_flags = cache_nvram_contents.cache_nvram_flags;
    u32 status = 0;
    // A changed cache size takes precedence: the NVRAM flags are then not consulted, and data loss
    // is reported only for flash-backed memory.
    if (cache.cache_size_changed) {
        status |= CACHE_STATUS_SIZE_CHANGED;
        if (flash_backed() && (cache.cache_data_lost || unacknowledged_flash_failure()))
            status |= CACHE_STATUS_DATA_LOST;
    } else if (nvram_belongs_to_this_configuration()) {
        if (cache.cache_data_at_risk || (nvram_flags & NVRAM_DATA_AT_RISK))
            status |= CACHE_STATUS_DATA_AT_RISK;
        if (cache.cache_data_lost || (nvram_flags & CACHE_NVRAM_FLAG_DATA_LOST) || unacknowledged_flash_failure())
            status |= CACHE_STATUS_DATA_LOST;
    } else {
        // Another configuration's flags: they are no news for this one.
        clear_reported_nvram_flags();
    }
    return status;
}

} // namespace

void clear_reported_nvram_flags()
{
    u8& flags = cache_nvram_contents.cache_nvram_flags;
    // Without a flag to clear, the NVRAM write is skipped.
    if ((flags & (CACHE_NVRAM_FLAGS_REPORTED_ONCE | CACHE_NVRAM_FLAG_FLASH_MISSING)) == 0)
        return;
    flags &= ~CACHE_NVRAM_FLAGS_REPORTED_ONCE;
    // The flash-missing flag outlives the others: it goes only when the flash memory is found
    // present again.
    if (fbwcflsh_clear_error_flash_mem_present())
        flags &= ~CACHE_NVRAM_FLAG_FLASH_MISSING;
    I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
}

// Must run before initialize_cache_LFSR, because it would wipe the write error that a failed test
// leaves. It does not touch invalidate_pending, bkgnd_using_cache_ram or component_flash_active,
// so those can still keep the cache off.
void clear_policy_flags()
{
    cache.enabled = 0;
    cache.disable_code = 0;
    cache.host_flush_disable = 0;
    cache.cache_mem_read_error = 0;
    cache.cache_mem_write_error = 0;
    cache.dirty_cache_found = 0;
    cache.too_many_retired_lines = 0;
    cache.obsolete_data_discarded = 0;
    cache.cache_data_lost = 0;
    cache.cache_data_at_risk = 0;
    cache.wrong_configuration_signature = 0;
    cache.trying_to_config = 0;
    cache.restore_stored_disable_code = 0;
    cache.cache_size_changed = 0;
    cache.restored_code_19 = 0;
}

void update_cache_status()
{
    if (no_cache_hardware()) {
        // Nothing could let the cache run, and there is no NVRAM to write.
        cache.enabled = 0;
        if (cache_configured())
            cache.disable_code = CACHE_OFF_NO_MEMORY;
        return;
    }
    get_battery_type();
    ris_controller* ctlr = settings();
    // An unconfigured cache is off without a run through the rules. disable_code keeps its old
    // value unless a super-capacitor module has an FBWC error, and NVRAM gets 0 in the other
    // cases.
    if (ctlr == nullptr || !(ctlr->cache_status_flags & RIS_CACHE_CONFIGURED)) {
        cache.enabled = 0;
        u8 nvram_code = 0;
        if (super_capacitor_module() && fbwc_flash_data.fbwc_error) {
            cache.disable_code = CACHE_OFF_FBWC_FATAL_ERROR;
            nvram_code = CACHE_OFF_FBWC_FATAL_ERROR;
        }
        write_cache_nvram(nvram_code);
        return;
    }

    // The rules need fresh unit counts. They are read before the section is entered, because a
    // status read inside it repeats the last reading.
    update_battery_status();
    u8 nvram_code = 0;
    {
        const section_guard guard;
        // The old state must be saved before `enabled` is preset to 1 below. The section hides
        // that provisional value from the rest of the firmware until the rules have been applied.
        const bool old_enabled = cache.enabled != 0;
        const u16 last_code = cache.disable_code;
        cache.enabled = 1;
        if (battery_count < min_good_battery_count)
            memory_module = MEMORY_MODULE_PLAIN;

        u16 code = 0;
        // disable_code is written only when a rule holds. It therefore keeps the last reason after
        // the cache comes on, and get_cache_status ignores it while the cache is enabled.
        if (disabling_code(*ctlr, code)) {
            cache.enabled = 0;
            cache.disable_code = code;
        }
        const bool enabled = cache.enabled != 0;
        // Only a change from off to on is reported, and not during the start.
        if (enabled != old_enabled && enabled && startup_complete)
            report_enabled(*ctlr, last_code, old_enabled);
        if (!enabled) {
            // Set only on the change from on to off and after the rules were applied, so it first
            // counts as a rule in the next update.
            if (old_enabled)
                cache.invalidate_pending = 1;
            // CACHE_PERSISTENT_CODES is itself the lowest persistent code. Anything below it is
            // temporary: it is not stored or logged, and NVRAM gets 0.
            if (cache.disable_code >= CACHE_PERSISTENT_CODES)
                record_persistent_code(*ctlr, nvram_code);
        }
        if (enabled && (ctlr->cache_status_flags & RIS_CACHE_CONFIGURED_UNCHARGED)) {
            ctlr->cache_status_flags &= ~RIS_CACHE_CONFIGURED_UNCHARGED;
            ecc_error_needs_logging = true;
        }
        drop_repaired_codes(*ctlr);
        if (enabled)
            recover_from_charge_error(*ctlr);
    }
    // Written after the guard's scope ends, so the section taken above is not held during the I2C
    // transfer.
    write_cache_nvram(nvram_code);
}

void get_cache_status(u16& code, u32& status, bool previous_enabled)
{
    const ris_controller* ctlr = settings();
    const bool configured = ctlr != nullptr && (ctlr->cache_status_flags & RIS_CACHE_CONFIGURED);
    if (!configured) {
        code = 0;
        status = 0;
        if (cache.cache_mem_write_error || cache.cache_mem_read_error) {
            // When both memory errors are set, the write error is the one named.
            code = cache.cache_mem_write_error ? CACHE_OFF_MEMORY_WRITE_ERROR : CACHE_OFF_MEMORY_READ_ERROR;
            if (daughter_board_attached)
                status = CACHE_STATUS_MEMORY_ERROR | CACHE_STATUS_PERSISTENT_CODE;
        }
    } else {
        if (!cache.enabled) {
            code = cache.disable_code;
            status = code < CACHE_PERSISTENT_CODES ? CACHE_STATUS_TEMPORARY_CODE : CACHE_STATUS_PERSISTENT_CODE;
            if (code == CACHE_PERSISTENT_CODES || code == CACHE_OFF_MEMORY_READ_ERROR ||
                code == CACHE_OFF_MEMORY_WRITE_ERROR || code == CACHE_OFF_TOO_MANY_RETIRED_LINES)
                status |= CACHE_STATUS_MEMORY_ERROR;
        } else if (code_stored(*ctlr) && previous_enabled) {
            // Reached only when the caller passes previous_enabled as true: a cache that is
            // running but still has a stored code then reports that code instead of the enabled
            // state.
            status = CACHE_STATUS_PERSISTENT_CODE;
            code = ctlr->cache_disable_code >= CACHE_PERSISTENT_CODES ? ctlr->cache_disable_code
                                                                      : u16{CACHE_CODE_NONE_STORED};
        } else {
            status = CACHE_STATUS_ENABLED;
            code = 0;
        }
        if (cache.dirty_cache_found)
            status |= CACHE_STATUS_DIRTY_FOUND;
        if (cache.obsolete_data_discarded)
            status |= CACHE_STATUS_OBSOLETE_DISCARDED;
        // This can write to NVRAM: flags left by another configuration are cleared on the way, so
        // asking for the status is not a pure read.
        status |= preserved_data_bits();
        if (cache.lines_perm_locked != 0) {
            status |= CACHE_STATUS_LINES_STUCK;
            // Added to the stuck-lines bit, not in place of it. With 1000 write lines, 501 locked
            // lines set it and 500 do not.
            if (cache.lines_perm_locked > cache.num_write_cache_lines / 2)
                status |= CACHE_STATUS_HALF_LINES_STUCK;
        }
        if (cache.ecc_retired_lines != 0)
            status |= CACHE_STATUS_LINES_RETIRED;
        if (!fbwcflsh_flash_memory_present())
            status |= CACHE_STATUS_FLASH_ABSENT;
    }

    if (ctlr != nullptr && batt_bit_stuck)
        status |= CACHE_STATUS_BATT_BIT_STUCK;
    if (super_capacitor_module()) {
        status |= CACHE_STATUS_FLASH_BACKED;
        // Replaces whatever code was chosen above, but only adds to the status bits. The code kept
        // in the NVRAM record is enough, even when fbwc_error is clear.
        if (fbwc_flash_data.fbwc_error || cache_nvram_contents.cache_status_code == CACHE_OFF_FBWC_FATAL_ERROR) {
            status |= CACHE_STATUS_PERSISTENT_CODE;
            code = CACHE_OFF_FBWC_FATAL_ERROR;
        }
    }
    if (daughter_board_attached && !board_has_compatible_cache_module())
        status |= CACHE_STATUS_NO_COMPATIBLE_MODULE;
}

void update_battery_status()
{
    batt_status block{};
    const u32 kind = get_battery_type();
    HAL_API_Batt_GetStatus(kind, block);

    u32 present = 0;
    u32 charged = 0;
    if (kind == BATTERY_FLASH_BACKED) {
        const fbwc_state& flash = fbwc_flash_data;
        // A super-capacitor counts as a single unit, bit 0 of the map, so both kinds of backup
        // power can share the counting below.
        present = flash.supercap_present ? 1 : 0;
        // A status byte of 0x50 leaves 0x10 under the mask and is ready; 0x70 leaves 0x30 and is
        // not.
        const bool ready = (block.module.control_status_3 & FLASH_CHARGE_STATE_MASK) == FLASH_CHARGE_STATE_READY;
        charged = ready && !flash.charge_error && !flash.fbwc_error ? present : 0;
    } else {
        present = block.packs.installed_map;
        charged = block.packs.good_map;
    }

    const section_guard guard;
    // Once battery_count is 0 it stays 0 here, even if units appear later. good_battery_count then
    // stays 0 too, and batteries_charged answers true.
    if (battery_count != 0)
        battery_count = count_units(present);
    // Ticks 0 to 799 report every present unit as charged, ticks 800 to 1599 report none, and so
    // on in turn.
    if (diag_option(DIAG_TOGGLE_BATTERY_STATUS))
        charged = (OS_time_get() / BATTERY_TOGGLE_TICKS) % 2 == 0 ? present : 0;
    battery_status = static_cast<u8>(charged & BATTERY_UNIT_MASK);
    good_battery_count = battery_count != 0 ? count_units(charged) : 0;
    const u8 present_units = static_cast<u8>(present & BATTERY_UNIT_MASK);
    // Only a change counts: going from units to none marks a removal, losing one of several just
    // updates the map, and a start without units marks nothing.
    if (present_units != last_check_batts_present) {
        if (present_units == 0)
            battery_hot_removed_flag = true;
        last_check_batts_present = present_units;
    }
}

bool batteries_charged()
{
    // The diagnostic option is tested before the settings are fetched, so it works even when there
    // is no configuration.
    if (good_battery_count >= min_good_battery_count || battery_count == 0 || diag_option(DIAG_IGNORE_BACKUP_POWER))
        return true;
    const ris_controller* ctlr = settings();
    return ctlr != nullptr && (ctlr->cache_cfg_flags & CCF_IGNORE_BACKUP_POWER);
}

void check_batteries()
{
    if (no_cache_hardware())
        return;
    // Inside the section the backup layer answers from its last reading: take a fresh one first.
    if (daughter_board_attached) {
        // The result is thrown away on purpose: the call is made so that update_battery_status,
        // which runs inside the section below, gets this reading.
        batt_status fresh{};
        HAL_API_Batt_GetStatus(get_battery_type(), fresh);
    }
    // update_cache_status and update_battery_status take the section again inside this one, so the
    // guard must allow nesting.
    const section_guard guard;
    if (memory_module != MEMORY_MODULE_BACKED) {
        update_cache_status();
        return;
    }
    if (!daughter_board_attached)
        return;
    // Without a configured cache only the unit counts are refreshed; no decision is made and NVRAM
    // is not written.
    if (!cache_configured()) {
        update_battery_status();
        return;
    }
    update_cache_status();
    expand_update_cache_status();
}

bool cache_configured()
{
    const ris_controller* ctlr = settings();
    return ctlr != nullptr && (ctlr->cache_status_flags & RIS_CACHE_CONFIGURED);
}

u16 available_cache_size_MiB()
{
    // The result holds sizes up to 65,535 MiB.
    return static_cast<u16>(cache_size_MiB);
}

bool small_cache()
{
    // Judged by the module's memory region, not by cache_size_MiB: 1023 MiB is small, 1024 is not,
    // and a module without a write-cache region counts as small.
    return cache_module_size_MiB() < SMALL_CACHE_MIB;
}

bool allow_caching_despite_fbwc_state()
{
    const ris_controller* ctlr = settings();
    // Without settings the answer is false, even when the diagnostic option is set.
    return ctlr != nullptr && backup_rules_skipped(*ctlr);
}

bool check_fbwc_restore_brownout_state()
{
    // Any non-zero state counts here, while brown_out_restore_held accepts only 1: a state of 2 is
    // true here and false there.
    return fbwcflsh_brnout_restore != 0;
}

bool brown_out_restore_held()
{
    return fbwcflsh_brnout_restore == 1;
}

bool flash_backed()
{
    return get_battery_type() == BATTERY_FLASH_BACKED;
}

u8 count_units(u32 mask)
{
    u8 count = 0;
    // Each step clears the lowest set bit, so the loop runs once per unit: masked bits of 11 go to
    // 10, 8 and 0, which counts 3.
    for (u32 bits = mask & BATTERY_UNIT_MASK; bits != 0; bits &= bits - 1)
        count++;
    return count;
}
