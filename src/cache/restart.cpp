// The cache after a power loss. Dirty data in the backed memory survive: the backup power keeps the memory, or the
// flash-backed module saves it to flash and back. The metadata area at the start of the memory says whose data they
// are, and one status record per line says which blocks of which volume a line holds.
//
// The backup power is on exactly while the memory may hold data that is not yet on the drives, and the marker in the
// area says so across the loss: its first word is the board signature's first word while the power is on for data,
// and CACHE_MARKER_OFF while it is off. Marker and power change inside the firmware-wide section.
#include "cache/restart.h"

#include "bkgnd/expansion.h"
#include "cache/backup_power.h"
#include "cache/cache.h"
#include "cache/cache_setup.h"
#include "cache/commands.h"
#include "cache/dirty_queue.h"
#include "cache/flash_backup.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "cache/memory_manager.h"
#include "cache/module.h"
#include "cache/records.h"
#include "cache/status_policy.h"
#include "diag/diagnostics.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/dma.h"
#include "halapi/cache_memory.h"
#include "halapi/ecc.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "log/lockup_code.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "parse/event.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "resource/memory_pools.h"
#include "ris/migration.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "util/bits.h"

u8* cache_base_address;
u8* config_area_address;
u8* status_area_start;
u32 old_batt_status_broke;
u32 old_cache_version;
bool idle_cache_test_enabled;
shared_flag idle_cache_test_completed;

namespace {

constexpr u32 AREA_BATT_STATUS_BROKE = offsetof(cache_metadata_area, batt_status_broke);
constexpr u32 AREA_CONFIG_SIGNATURE = offsetof(cache_metadata_area, config_signature);
constexpr u32 AREA_BOARD_SIGNATURE = offsetof(cache_metadata_area, board_signature);
constexpr u32 AREA_LAYOUT_VERSION = offsetof(cache_metadata_area, layout_version);
constexpr u32 AREA_UPDATE_COUNT = offsetof(cache_metadata_area, update_count);

constexpr u32 SCAN_STEP = 8 * MIB;
constexpr u32 SCAN_STEP_SECTORS = SCAN_STEP / SECTOR_SIZE;
constexpr u32 SIGNATURE_CHECK_BYTES = 1024;
constexpr u32 SIGNATURE_CHECK_SECTORS = SIGNATURE_CHECK_BYTES / SECTOR_SIZE;
constexpr u32 SCAN_FLAGS = DMA_WAIT | DMA_SOURCE_IN_ADAPTER;
constexpr u32 IDLE_TEST_POLL_TICKS = 2;
// With both configured sizes 0, this share of the memory is read cache, the rest write cache.
constexpr u32 SMALL_MODULE_READ_PERCENT = 25;
constexpr u32 READ_PERCENT = 10;

// turn_batteries_off switches the power off at its first call whatever it was.
bool first_batteries_off = true;
// The data found at this start stay where they are, untaken: a stored code keeps the cache off, or it could not be
// built. The volumes are written straight to the drives meanwhile, and the saves of this start count as any others.
bool found_data_left = false;

bool memory_usable()
{
    return wcxc_ram_size != 0 && (wcxc_cache_error_status & ECC_FAILED_AFTER_START) == 0;
}

u32 area_words(u32 bytes)
{
    return bytes / sizeof(u32);
}

bool read_area(u32 offset, void* buffer, u32 bytes)
{
    return local_cache_move(offset, buffer, static_cast<u16>(area_words(bytes)), CACHE_MOVE_FROM_CACHE) == 1;
}

bool write_area(u32 offset, const void* buffer, u32 bytes)
{
    return local_cache_move(offset, const_cast<void*>(buffer), static_cast<u16>(area_words(bytes)),
                            CACHE_MOVE_INTO_CACHE) == 1;
}

bool write_area_word(u32 offset, u32 value)
{
    return write_area(offset, &value, sizeof(value));
}

u32 marker_on_value()
{
    u32 value = 0;
    vmk_Memcpy(&value, cache_name, sizeof(value));
    return value;
}

bool signature_in_area()
{
    char text[CACHE_SIGNATURE_SIZE];
    return read_area(AREA_BOARD_SIGNATURE, text, sizeof(text)) &&
           vmk_Memcmp(text, cache_name, CACHE_SIGNATURE_SIZE) == 0;
}

bool retention_testing()
{
    return diag_data_retention_testing();
}

enum class engine_read_result {
    REFUSED, // the engine did not start it
    FAILED,
    DONE,
};

// Reads `length` bytes of backed memory into the buffer through the engine.
engine_read_result engine_read(bus_address source, void* buffer, u32 length)
{
    hal_status record = {.sequence_count = 1};
    if (HAL_API_DMA_SimpleMove(SCAN_FLAGS, source, dma_address(buffer), length, record) != 0)
        return engine_read_result::REFUSED;
    return (record.status & TRANSFER_FAILED) ? engine_read_result::FAILED : engine_read_result::DONE;
}

// The whole backed memory, read by the engine so that its ECC errors show. True when an uncorrectable one was met.
bool uncorrectable_errors_in_memory()
{
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(SCAN_STEP_SECTORS, &desc, 1);
    bool found = false;
    for (u32 done = 0; done < wcxc_ram_size && !found; done += SCAN_STEP) {
        mem_ecc_test_status = 0;
        engine_read(wcxc_ram_start + done, buffer, min(SCAN_STEP, wcxc_ram_size - done));
        found = (mem_ecc_test_status & ECC_FAILED_BEFORE_START) != 0;
    }
    XRRAM_Free(desc);
    return found;
}

void report_uncorrectable_errors()
{
    wcxc_cache_error_status |= ECC_FAILED_AFTER_START;
    u8& flags = cache_nvram_contents.cache_nvram_flags;
    if (flash_backed()) {
        flags |= CACHE_NVRAM_FLAG_DATA_LOST;
    } else if (flags & CACHE_NVRAM_FLAG_BATTERY_STATUS) {
        sob_alert("Cache UnCorr ECC Errors encountered due to Depleted Batteries!\n");
        return;
    } else if (flags & CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED) {
        sob_alert("Cache UnCorr ECC Errors encountered due to Disconnected Batteries!\n");
        return;
    }
    cache.cache_mem_read_error = 1;
    sob_alert("Cache UnCorr ECC Errors encountered!\n");
}

// Data kept through the power loss are this cache's when backup power was on for them and the signatures say so.
bool dirty_data_kept()
{
    if (!read_area(AREA_BATT_STATUS_BROKE, &old_batt_status_broke, sizeof(old_batt_status_broke)))
        return false;
    // Blank memory also reads 0 here: only with backup power left on can the first word vouch for the data.
    if (old_batt_status_broke == 0 && batteries_were_left_on)
        return true;
    return signature_in_area();
}

// The data that backup power should have kept are not there: lost or at risk, as the battery state explains it.
void judge_missing_data()
{
    const u8 flags = cache_nvram_contents.cache_nvram_flags;
    if (batteries_were_left_on &&
        (flags & (CACHE_NVRAM_FLAG_BATTERY_STATUS | CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED)) == 0 &&
        !batt_status_broke) {
        if (!flash_backed()) {
            batt_status block{};
            HAL_API_Batt_GetStatus(get_battery_type(), block);
            battery_status = static_cast<u8>(block.packs.good_map & BATTERY_UNIT_MASK);
            good_battery_count = count_units(battery_status);
            if (cache.cache_mem_read_error && good_battery_count >= min_good_battery_count)
                cache_nvram_contents.cache_nvram_flags |= CACHE_NVRAM_FLAG_DATA_LOST;
        }
        if (cache_nvram_contents.cache_nvram_flags & CACHE_NVRAM_FLAG_DATA_LOST)
            I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
    } else if (cache_nvram_contents.cache_nvram_flags & CACHE_NVRAM_FLAG_DATA_LOST) {
        cache.cache_mem_read_error = 1;
    }
}

// What the start finds of the backed memory is found afresh.
void clear_start_flags()
{
    clear_policy_flags();
    cache.bkgnd_using_cache_ram = 0;
    cache_ram_allocated_for_expand = false;
    found_data_left = false;
}

void compute_layout()
{
    cache_size_MiB = wcxc_ram_size / MIB + rc_ram_size / MIB;
    non_backed_cache_size = rc_ram_size;
    const bool backed = wcxc_ram_size != 0;
    cache_mem_start_address = backed ? wcxc_ram_start : rc_ram_phys_start;
    cache_base_address = backed ? cache_meta_start : rc_ram_start;
    config_area_address = cache_meta_start;
    status_area_start = cache_meta_start + CACHE_STATUS_AREA_OFFSET;
    const u32 reserved = reserved_lines_for(wcxc_ram_size / CACHE_LINE_BYTES);
    cache.num_real_cache_lines = cache_size_MiB * CACHE_LINES_PER_MIB;
    cache.reserved_first = 0;
    cache.reserved_line_count = reserved;
    cache.reserved_last = reserved - 1;
    cache_offset_to_data = reserved * CACHE_LINE_BYTES;
    cache_data_only_size = cache.num_real_cache_lines * CACHE_LINE_BYTES - reserved * CACHE_LINE_BYTES;
    UART_Print("Cache configuration at Cache PreInit:\n");
    UART_Print("wcxc_start = 0x%llx, wcxc_size = 0x%x\n", wcxc_ram_start, wcxc_ram_size);
    UART_Print("rc_start = 0x%p, rc_size = 0x%x\n", rc_ram_start, rc_ram_size);
    UART_Print("config_start = 0x%p, cache_size = 0x%x\n", config_area_address, cache_size_MiB);
}

// ---- The restart's steps ----

// Data found stay found unless they are stale or another configuration's. A backup module that cannot be trusted
// (its PIC stuck in its bootloader, or silent) keeps the cache off from now on, but the data that the memory kept
// are intact: they are taken back and written to the drives all the same.
void judge_found_data()
{
    if (cache.dirty_cache_found) {
        if (configuration_sig_match()) {
            if (cache.cache_data_obsolete) {
                UART_Print("dirty cache data obsolete!\n");
                cache.dirty_cache_found = 0;
                cache.obsolete_data_discarded = 1;
            }
        } else {
            UART_Print("dirty cache does not match data for this controller!\n");
            cache.dirty_cache_found = 0;
            if (!cache.cache_mem_read_error)
                cache.wrong_configuration_signature = 1;
        }
    }
}

void judge_nvram_flags()
{
    if (global_ris == nullptr)
        return;
    const u8 flags = cache_nvram_contents.cache_nvram_flags;
    if (cache_nvram_contents.config_signature.get() == global_ris->array_config.configuration_signature) {
        if (flags & CACHE_NVRAM_FLAG_DATA_LOST)
            cache.cache_data_lost = 1;
        else if (flags & (CACHE_NVRAM_FLAG_BATTERY_STATUS | CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED))
            cache.cache_data_at_risk = 1;
    } else if (!batteries_were_left_on && (flags & CACHE_NVRAM_FLAG_DATA_LOST)) {
        // The flag belonged to another configuration.
        cache.cache_mem_read_error = 0;
    }
}

// Clean memory: tested once, then signed afresh.
void prepare_clean_memory(bool full_test)
{
    if (cache.dirty_cache_found || cache.wrong_configuration_signature)
        return;
    if (full_test) {
        if (idle_cache_test_enabled) {
            const section_pause pause;
            while (!idle_cache_test_completed)
                OS_sleep(IDLE_TEST_POLL_TICKS);
        } else {
            initialize_cache_LFSR();
        }
    }
    cache_ram_allocated_for_expand = false;
    cache.bkgnd_using_cache_ram = 0;
    turn_batteries_off();
    if (cache.cache_mem_read_error || cache.cache_mem_write_error || cache.dirty_cache_found)
        update_cache_status();
    else if (!initialize_cache_signatures() && cache.cache_mem_write_error)
        update_cache_status();
}

void judge_protected_data()
{
    cache.cache_init_done = 1;
    if (batt_status_broke || !batteries_were_left_on || cache.dirty_cache_found || cache.obsolete_data_discarded ||
        cache.wrong_configuration_signature)
        return;
    if (cache.cache_mem_read_error && batteries_charged())
        cache.cache_data_lost = 1;
    else
        cache.cache_data_at_risk = 1;
    const fbwc_state& flash = fbwc_flash_data;
    if (flash.backup_failed || flash.restore_failed || flash.fbwc_error ||
        (cache.cache_mem_read_error && flash_backed() && good_battery_count < min_good_battery_count)) {
        cache.cache_data_lost = 1;
        cache.cache_data_at_risk = 0;
    }
}

// A persistent code stored at the last run is raised again from its cause.
void restore_stored_code(u8 nvram_code)
{
    ris_controller& ctlr = global_ris->ctlr;
    if (ctlr.mbytes_for_write_cache == 0 || ctlr.cache_status_flags != RIS_CACHE_CONFIGURED) {
        cache.cache_data_lost = 0;
        cache.cache_data_at_risk = 0;
    }
    if (!(ctlr.cache_status_flags & RIS_CACHE_DISABLE_CODE_STORED))
        return;
    if (nvram_code < CACHE_PERSISTENT_CODES) {
        ctlr.cache_status_flags &= ~RIS_CACHE_DISABLE_CODE_STORED;
        return;
    }
    fbwc_state& flash = fbwc_flash_data;
    switch (const u8 code = ctlr.cache_disable_code) {
    case CACHE_OFF_MEMORY_READ_ERROR:
        cache.cache_mem_read_error = 1;
        break;
    case CACHE_OFF_MEMORY_WRITE_ERROR:
        cache.cache_mem_write_error = 1;
        break;
    case CACHE_OFF_STORED_19:
        cache.restored_code_19 = 1;
        break;
    case CACHE_OFF_TOO_MANY_RETIRED_LINES:
        cache.too_many_retired_lines = 1;
        break;
    case CACHE_OFF_FLASH_BACKUP_FAILED:
        if (!fbwcflsh_clear_error_flash_mem_present()) {
            flash.backup_failed = 1;
            flash.charge_error_seen |= FBWC_BACKUP_FAILURE_REPORTED;
        }
        break;
    case CACHE_OFF_FLASH_RESTORE_FAILED:
        if (!fbwcflsh_clear_error_flash_mem_present()) {
            flash.restore_failed = 1;
            flash.charge_error_seen |= FBWC_RESTORE_FAILURE_REPORTED;
        }
        break;
    case CACHE_OFF_FBWC_FATAL_ERROR:
        flash.fbwc_error = 1;
        break;
    default:
        // 22 to 26, 30 and 31 are judged again by the rules.
        if (code == CACHE_OFF_STORED_21 || code < CACHE_OFF_MEMORY_READ_ERROR || code > CACHE_OFF_NO_COMPATIBLE_MODULE)
            cache.restore_stored_disable_code = 1;
        break;
    }
}

void all_volumes_cache_disabled()
{
    for (cache_unit_info& unit : cache.unit_info)
        unit.cache_disabled = 1;
}

void backup_power_off_unless_lent()
{
    if (!cache.bkgnd_using_cache_ram)
        turn_batteries_off();
}

[[noreturn]] void invalid_status_record(u64 tag, u8 volume)
{
    UART_Print("load_cache_status: invalid status, tag=0x%llX vol=U%02u\n", tag, volume);
    HAL_API_Batt_Set(0);
    LOCKUP(HAL_BOGUS_DATA_AT_RESET);
}

// A line of the freshly built cache, in no set yet, takes the data its status record names.
void restore_line(u32 line, u8 volume, u64 tag, u32 mask)
{
    cache_table_entry& entry = line_entry(line);
    entry.tag = tag;
    entry.volume = volume;
    move_line_to_new_set(line, cache_set_of(volume, tag));
    entry.V_bits = mask;
    entry.D_bits = mask;
    entry.I_bits &= ~mask;
    entry.last_write_time = 0;
    cache.cache_holds_data = 1;
    u8& usage = usage_of(line);
    if (!(usage & Dirty_)) {
        unlocked<u32>& available = is_write_line(line) ? cache.available_write_lines : cache.available_read_lines;
        if (available != 0)
            available--;
        usage |= Dirty_;
        DirtyQAdd(line);
    }
}

// The lines that a power loss left dirty go back into the cache, to be flushed.
void load_cache_status()
{
    UART_Print("load_cache_status: Checking data held in write cache\n");
    u32 restored = 0;
    for (u32 line = cache.write_line_first; is_write_line(line); line++) {
        cache_status_record record;
        vmk_Memcpy(&record, status_record(line), sizeof(record));
        if (record.dirty_mask == 0)
            continue;
        const u64 tag = status_record_word(record) & STATUS_TAG_MASK;
        const u8 volume = status_record_volume(record);
        // The reserved lines hold the area itself and never data: a record of one is as bogus as one past the end.
        if (reserved_region(line) || volume >= CACHE_VOLUMES || !in_use(current_layout(volume)) ||
            tag * CACHE_LINE_BLOCKS >= current_layout(volume).logical_blocks)
            invalid_status_record(tag, volume);
        const u32 other = find_line_in_set(cache_set_of(volume, tag), tag, volume);
        if (other != NO_LINE) {
            UART_Print("load_cache_status: duplicate tag=0x%llX vol=U%02u, index %u and %u\n", tag, volume, other,
                       line);
            HAL_API_Batt_Set(0);
            LOCKUP(HAL_BOGUS_DATA_AT_RESET);
        }
        restore_line(line, volume, tag, record.dirty_mask);
        restored++;
    }

    UART_Print("load_cache_status: %u dirty lines found\n", restored);
    if (restored == 0) {
        cache.dirty_cache_found = 0;
        backup_power_off_unless_lent();
        return;
    }
    cache.powerup_flush_needed = 1;
    if (check_invalidate_cache_for_remerged_units()) {
        sob_alert("Obsolete dirty cache for re-merged units invalidated\n");
        if (DirtyQLength() == 0) {
            cache.dirty_cache_found = 0;
            cache.obsolete_data_discarded = 1;
            backup_power_off_unless_lent();
        }
    }
}

// The configuration has no cache to take the data found: it never will take them, for only SET CACHE configures the
// cache while data are found, and it lets them go. So they are given up as when none were restored: the backup power
// goes off and a held restore ends, or each later start would get the image back and wait for it. Without a
// configuration the data may yet be the next start's, once its drives are back, and stay protected.
void give_up_found_data()
{
    const bool found = cache.dirty_cache_found != 0;
    cache.dirty_cache_found = 0;
    if (found && global_ris != nullptr)
        backup_power_off_unless_lent();
}

// Data found while the backup module cannot be trusted: the fatal error's code keeps the cache off, and the cache is
// built only to write them out. A code stored for another cause leaves them where they are.
bool found_data_to_write_out()
{
    return cache.dirty_cache_found && fbwc_flash_data.fbwc_error;
}

// Data kept by a backup module that cannot be trusted, which this start cannot take back to write out, are given up
// and lost. The host hears it from the cache's event and, once the cache is configured again, its status, which say
// data lost, and from each volume that the status records name, which fails as after a memory error of its dirty lines.
void report_found_data_lost()
{
    unit_bitmap volumes{};
    bool any = false;
    const u32 backed_lines = wcxc_ram_size / CACHE_LINE_BYTES;
    for (u32 line = cache.reserved_line_count; line < backed_lines; line++) {
        cache_status_record record;
        vmk_Memcpy(&record, backed_status_record(line), sizeof(record));
        const u8 volume = status_record_volume(record);
        if (record.dirty_mask == 0 || volume >= CACHE_VOLUMES || !in_use(current_layout(volume)))
            continue;
        volumes.set(volume);
        any = true;
    }
    if (!any)
        return; // the memory held no data of these volumes
    cache.cache_data_lost = 1;
    cache_nvram_contents.cache_nvram_flags |= CACHE_NVRAM_FLAG_DATA_LOST;
    I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
    for (u8 volume = 0; volume < CACHE_VOLUMES; volume++) {
        if (!volumes.has(volume))
            continue;
        sob_alert("Dirty cache data of U%02u lost: the backup power failed\n", volume);
        {
            const section_guard guard;
            global_ris->ctlr.cache_failure_map.set(volume);
        }
        change_volume_state(volume, VOLUME_FAILED);
    }
    u16 code = 0;
    u32 status = 0;
    get_cache_status(code, status, false);
    log_event(EVENT_CACHE_DISABLED, code, status | CACHE_STATUS_DATA_LOST);
}

// Builds the cache from the configuration, or only to write out the data found; false when it could not be built.
bool build_configured_cache()
{
    ris_controller& ctlr = global_ris->ctlr;
    copy_cache_nvram_to_ris();
    if (cache.bkgnd_using_cache_ram)
        cache.dirty_cache_found = 0;
    const bool kept_off = (ctlr.cache_status_flags & RIS_CACHE_DISABLE_CODE_STORED) != 0;
    if (kept_off && !found_data_to_write_out()) {
        all_volumes_cache_disabled();
        return false;
    }
    u16 read = ctlr.mbytes_for_read_cache;
    u16 write = ctlr.mbytes_for_write_cache;
    if (read == 0 && write == 0) {
        read = static_cast<u16>(cache_size_MiB * (small_cache() ? SMALL_MODULE_READ_PERCENT : READ_PERCENT) / 100);
        write = static_cast<u16>(cache_size_MiB - read);
    }
    if (initialize_cache(read, write, ctlr.cache_disabled_map.words[0], ctlr.cache_disabled_map.words[1]) == 0) {
        ctlr.cache_status_flags = 0;
        return false;
    }
    // Built only to write out what was found: no host request is taken into it.
    if (kept_off)
        all_volumes_cache_disabled();
    return true;
}

} // namespace

u32 Cache_PreInit()
{
    const u32 leds = leds_save;
    UART_Print("Pre-initializing Cache Controller\n");
    daughter_board_attached = wcxc_ram_size != 0;
    if (memory_module == MEMORY_MODULE_BACKED && (cache_nvram_load_status & ~CACHE_NVRAM_BAD_CHECKSUM) != 0)
        daughter_board_attached = false;
    if (wcxc_ram_size == 0 && rc_ram_size == 0)
        return 0;
    compute_layout();
    u32 result = 0;
    if (daughter_board_attached) {
        cache_data_check(true);
        if ((batteries_were_left_on || batt_status_broke) && diag_data_retention_testing())
            result = DLU_STARTUP_DISABLED;
    }
    leds_save = leds;
    return result;
}

void cache_data_check(bool full_test)
{
    clear_start_flags();
    const bool test_wanted = full_test || idle_cache_test_enabled;
    idle_cache_test_enabled = false;
    if (!daughter_board_attached) {
        update_battery_status();
        wcxc_error_logging = true;
        return;
    }
    batt_status block{};
    HAL_API_Batt_GetStatus(get_battery_type(), block);
    if (fbwc_flash_data.restore_kind != 0) {
        fbwcflsh_brnout_restore = 1;
        fbwc_flash_data.restore_kind = 0;
    }
    if (retention_testing()) {
        wcxc_error_logging = true;
        return;
    }
    const bool ignore_backup = global_ris != nullptr && (global_ris->ctlr.cache_cfg_flags & CCF_IGNORE_BACKUP_POWER);
    if (memory_module == MEMORY_MODULE_BACKED || ignore_backup || brown_out_restore_held()) {
        const bool errors = batteries_were_left_on && uncorrectable_errors_in_memory();
        if (errors)
            report_uncorrectable_errors();
        if (!errors && memory_usable() && dirty_data_kept()) {
            UART_Print("dirty cache found!\n");
            cache.dirty_cache_found = 1;
            // An expansion had borrowed the memory: its progress is in the area, and the buffer with it.
            if (expand_read_progress() == 0 && cache_ram_allocated_for_expand)
                cache.bkgnd_using_cache_ram = 1;
            mem_ecc_test_status = 0;
            update_battery_status();
            wcxc_error_logging = true;
            return;
        }
        judge_missing_data();
        turn_batteries_off();
        idle_cache_test_enabled = test_wanted;
        mem_ecc_test_status = 0;
    } else {
        idle_cache_test_enabled = test_wanted;
    }
    update_battery_status();
    wcxc_error_logging = true;
}

void cache_init(bool full_test)
{
    if (diag_data_retention_testing()) {
        all_volumes_cache_disabled();
        cache.flush_hold = 0;
        cache.cache_init_done = 1;
        update_cache_status();
        return;
    }
    const u8 nvram_code = cache_nvram_contents.cache_status_code;
    if (daughter_board_attached) {
        judge_found_data();
        judge_nvram_flags();
        prepare_clean_memory(full_test);
        judge_protected_data();
    }
    if (global_ris != nullptr)
        restore_stored_code(nvram_code);
    cache_auto_reconfigure();
    update_cache_status();

    if (global_ris != nullptr && cache_configured() && cache_size_MiB != 0) {
        const bool built = build_configured_cache();
        if (!built && found_data_to_write_out()) {
            report_found_data_lost();
            give_up_found_data();
        } else if (!built) {
            found_data_left = cache.dirty_cache_found != 0;
        } else if (cache.dirty_cache_found) {
            load_cache_status();
        }
    } else {
        if (global_ris != nullptr && found_data_to_write_out())
            report_found_data_lost();
        give_up_found_data();
    }
    update_cache_status();
    cache.flush_hold = 0;
}

u32 local_cache_move(u32 offset, void* buffer, u16 words, u8 direction)
{
    if (!memory_usable())
        return 0;
    u8* place = cache_meta_start + offset;
    const u32 bytes = u32{words} * sizeof(u32);
    if (direction == CACHE_MOVE_INTO_CACHE)
        vmk_Memcpy(place, buffer, bytes);
    else
        vmk_Memcpy(buffer, place, bytes);
    if (wcxc_cache_error_status == 0)
        return 1;
    (direction == CACHE_MOVE_INTO_CACHE ? cache.cache_mem_write_error : cache.cache_mem_read_error) = 1;
    wcxc_cache_error_status = 0;
    return 0;
}

bool initialize_cache_signatures()
{
    if (!write_area(AREA_BOARD_SIGNATURE, cache_name, CACHE_SIGNATURE_SIZE))
        return false;
    if (!cache.bkgnd_using_cache_ram) {
        const section_guard guard;
        if (!write_area_word(AREA_BOARD_SIGNATURE, CACHE_MARKER_OFF))
            return false;
    }
    if (global_ris != nullptr &&
        !write_area_word(AREA_CONFIG_SIGNATURE, global_ris->array_config.configuration_signature))
        return false;
    if (!write_area_word(AREA_LAYOUT_VERSION, CACHE_LAYOUT_VERSION) ||
        !write_area_word(AREA_BATT_STATUS_BROKE, batt_status_broke ? 1 : 0))
        return false;
    return global_ris == nullptr || write_area_word(AREA_UPDATE_COUNT, global_ris->array_config.update_count);
}

u32 write_config_signature()
{
    if (global_ris == nullptr)
        return 0;
    return write_area_word(AREA_CONFIG_SIGNATURE, global_ris->array_config.configuration_signature) ? 1 : 0;
}

bool configuration_sig_match()
{
    if (global_ris == nullptr)
        return true;
    if (!memory_usable())
        return false;
    u32 signature = 0;
    if (!read_area(AREA_CONFIG_SIGNATURE, &signature, sizeof(signature)) ||
        signature != global_ris->array_config.configuration_signature)
        return false;
    if (!read_area(AREA_LAYOUT_VERSION, &old_cache_version, sizeof(old_cache_version)))
        return false;
    return old_cache_version >= CACHE_LAYOUT_VERSION && old_cache_version <= CACHE_LAYOUT_VERSION_MAX;
}

bool check_cache_id()
{
    mem_ecc_test_status = 0;
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(SIGNATURE_CHECK_SECTORS, &desc, 1);
    const engine_read_result read = engine_read(wcxc_ram_start, buffer, SIGNATURE_CHECK_BYTES);
    XRRAM_Free(desc);
    if (read == engine_read_result::REFUSED)
        LOCKUP(HAL_SHIM_ASSERT_ERROR);
    if (read == engine_read_result::FAILED) {
        cache.cache_mem_read_error = 1;
        return false;
    }
    if (mem_ecc_test_status & ECC_FAILED_BEFORE_START)
        return false;
    return signature_in_area();
}

u32 destroy_cache_signature()
{
    const section_guard guard;
    return write_area_word(AREA_BOARD_SIGNATURE, CACHE_MARKER_OFF) ? 1 : 0;
}

void turn_batteries_on()
{
    if (memory_module != MEMORY_MODULE_BACKED && !brown_out_restore_held() && fbwc_flash_data.restore_kind == 0)
        return;
    const section_guard guard;
    if (batteries_enabled)
        return;
    if (cache.cache_init_done && !retention_testing())
        write_area_word(AREA_BOARD_SIGNATURE, marker_on_value());
    if (memory_module == MEMORY_MODULE_BACKED && good_battery_count >= min_good_battery_count)
        HAL_API_Batt_Set(1);
    batteries_enabled = true;
}

void turn_batteries_off()
{
    if (memory_module != MEMORY_MODULE_BACKED && !brown_out_restore_held())
        return;
    const section_guard guard;
    if (!(first_batteries_off || batteries_enabled) || retention_testing() || cmm_config_preserved_needed())
        return;
    if (cache.cache_init_done)
        write_area_word(AREA_BOARD_SIGNATURE, CACHE_MARKER_OFF);
    HAL_API_Batt_Set(0);
    batteries_enabled = false;
    first_batteries_off = false;
    clear_restore_brownout();
}

void turn_batteries_off_if_cache_empty()
{
    // Nothing to switch off and no power-up flush to end: the section is not needed to see it, for only tasks switch
    // the power on or take data back. Data taken back from a backup module that has failed since are flushed with
    // the power off.
    if (!batteries_enabled && !cache.powerup_flush_needed)
        return;
    bool power_up_flush_done = false;
    {
        const section_guard guard;
        if ((!batteries_enabled && !cache.powerup_flush_needed) || DirtyQLength() != 0 ||
            cache.flush_write_reqs_pending != 0 || cache.lines_perm_locked != 0 || cache.bkgnd_using_cache_ram ||
            cache.wrong_configuration_signature)
            return;
        if (cache.powerup_flush_needed) {
            cache.powerup_flush_needed = 0;
            power_up_flush_done = true;
        }
        turn_batteries_off();
    }
    if (power_up_flush_done)
        UART_Print("Power-up-flush complete: Valid data found in write cache has been flushed to disk\n");
}

void clear_restore_brownout()
{
    if (fbwc_flash_data.backup_power_kind != FBWC_SUPER_CAPACITOR_MODULE || !brown_out_restore_held() ||
        cache.powerup_flush_needed)
        return;
    const section_pause pause;
    fbwcflsh_clear_fcd_brn_bdtf_bits();
    fbwcflsh_brnout_restore = 0;
    save_ris();
    if (fbwc_flash_data.erase_flash_memory & FBWC_ERASE_NEEDED)
        fbwcflsh_flash_memory_erase_and_enable_preservation();
}

// ---- What the rest of the firmware asks ----

bool cache_data_is_waiting()
{
    return batteries_were_left_on || cache.dirty_cache_found || brown_out_restore_held();
}

// The count stands still for data that this configuration may yet take back from the restore: found and not given up,
// being flushed, or lent to an expansion. The hold outlasts them when the data are another configuration's, or were
// left untaken by a cache that stays off (a stored code): a count kept still for the rest of the start would leave the
// next load unable to tell the copies of its later saves from the earlier ones, and a member that missed them would be
// taken as current.
bool cache_restore_pending()
{
    // The save asks outside the section; the flush task and the restart change these inside it.
    const bool found = read_unlocked(cache.dirty_cache_found) && !read_unlocked(found_data_left);
    return brown_out_restore_held() && (found || cache.powerup_flush_needed || cache.bkgnd_using_cache_ram);
}

void cache_store_update_count(u32 count)
{
    if (retention_testing())
        return;
    write_area_word(AREA_UPDATE_COUNT, count);
}

void cache_compare_update_count()
{
    u32 kept = 0;
    if (global_ris == nullptr)
        return;
    if (!read_area(AREA_UPDATE_COUNT, &kept, sizeof(kept)) || global_ris->array_config.update_count > kept)
        cache.cache_data_obsolete = 1;
}
