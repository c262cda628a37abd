// The host's cache commands (SENSE CACHE, SET CACHE, FLUSH CACHE), the stop and restart of the cache around changes of
// its configuration, the fit of the configured sizes to the memory found at start, and the cache memory's ECC log.
//
// Flags and the metadata's cache settings change inside the firmware-wide section. Draining the cache sleeps, so SET
// CACHE, FLUSH CACHE and config_stop_cache_activity run in task context.
#include "cache/commands.h"

#include "bkgnd/expansion.h"
#include "bmic/factory_data.h"
#include "cache/backup_power.h"
#include "cache/cache.h"
#include "cache/cache_setup.h"
#include "cache/configuration.h"
#include "cache/flash_backup.h"
#include "cache/host_path.h"
#include "cache/memory_manager.h"
#include "cache/module.h"
#include "cache/records.h"
#include "cache/restart.h"
#include "cache/status_policy.h"
#include "core/host_copy.h"
#include "diag/diagnostics.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/dma.h"
#include "halapi/cache_memory.h"
#include "halapi/ecc.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "util/bits.h"
#include "wire/cache_status.h"

namespace {

// Takes a SET CACHE request from its checks to the recorded settings: trying_to_config is raised,
// the old cache is drained, line structures are built over the memory found, and the result goes
// into the metadata. Failures after the flag is raised leave through give_up, which lowers it
// again. Changes of trying_to_config are followed by update_cache_status, so that the decision
// whether the cache runs keeps up with them. ECC errors are kept both in the NVRAM's image and in
// the metadata, as rings with one free entry, and a new configuration empties both. SENSE CACHE
// gathers the same settings, counters and flags into one reply.
constexpr u32 SET_CACHE_REFUSED = 4;
constexpr u32 SET_CACHE_BAD_PARAMETERS = 16;
constexpr u8 DISABLE_REQUEST = 1;
// A part may be absent, with size 0, or have at least this size; valid_request refuses exactly 1
// MiB.
constexpr u16 MINIMUM_PART_MIB = 2;
constexpr u32 PASSFAIL_FAILED = 1;
constexpr u16 SATURATED_COUNT = 0xFFFF;
// An entry's length word carries bit 0 of the error's kind here.
constexpr u32 ECC_LOG_KIND_BIT = 0x8000'0000;

// Dereferences global_ris without a check, so the metadata must exist. Callers such as
// cache_auto_reconfigure, reset_cache_config and log_parity_error test the pointer first.
ris_controller& settings()
{
    return global_ris->ctlr;
}

// Rounds down to whole MiB: 3.5 MiB gives 3. A 32-bit byte count stays below 4096 MiB, so the cast
// to 16 bits loses nothing.
u16 mib_of(u32 bytes)
{
    return static_cast<u16>(bytes / MIB);
}

bool diag_option(u32 bit)
{
    return (IoPathVars.diags_options & bit) != 0;
}

// The status area lies behind the metadata in backed memory: one record per line.
void clear_status_area()
{
    if (wcxc_ram_size == 0)
        return;
    // One record for each whole line of backed memory; the division drops a remainder smaller than
    // a line.
    const u32 length = wcxc_ram_size / CACHE_LINE_BYTES * sizeof(cache_status_record);
    hal_status record = {.sequence_count = 1};
    // The fill is waited for, so the status in `record` can be tested right after the call. A
    // failure is passed on through cache_mem_write_error, as this function returns nothing.
    HAL_API_DMA_PatternFill(DMA_WAIT | DMA_DESTINATION_IN_ADAPTER, 0, 0, wcxc_ram_start + CACHE_STATUS_AREA_OFFSET,
                            length, record);
    if (record.status != 0)
        cache.cache_mem_write_error = 1;
}

// SET CACHE ends without a change: the cache is decided on again.
u32 give_up(u32 result, const char* line)
{
    // The flag has to fall before update_cache_status runs, or the cache would be decided on as if
    // the change were still under way.
    cache.trying_to_config = 0;
    update_cache_status();
    sob_passfail(PASSFAIL_FAILED, "%s", line);
    return result;
}

bool valid_request(const cache_configuration& request)
{
    // The checks go on after a failure, so that one refused request prints a line for every rule
    // it breaks.
    bool valid = true;
    // Sizes and backup power matter only when the cache is to be configured; a request to disable
    // passes whatever sizes it carries.
    if (request.disable_flag == 0) {
        const u32 read = request.mbytes_for_read_cache;
        const u32 write = request.mbytes_for_write_cache;
        // The parts are added as 32-bit values, so two large 16-bit sizes cannot wrap round and
        // pass: 40000 + 40000 is compared as 80000.
        if (read + write > cache_size_MiB) {
            UART_Print("Cache Cfg Buf Invalid: Requested size=%u MiB, Maximum size=%u MiB\n", read + write,
                       cache_size_MiB);
            valid = false;
        }
        if (read == 1) {
            UART_Print("Cache Cfg Buf Invalid: Requested read size=%u MiB.  Minimum size=%u MiB\n", read,
                       MINIMUM_PART_MIB);
            valid = false;
        }
        if (write == 1) {
            UART_Print("Cache Cfg Buf Invalid: Requested write size=%u MiB.  Minimum size=%u MiB\n", write,
                       MINIMUM_PART_MIB);
            valid = false;
        }
        // A write part needs a battery, unless one of two diagnostic options or the request's own
        // flag waives it. A request with a read part alone passes without a battery.
        if (write != 0 && battery_count == 0 && !diag_option(DIAG_IGNORE_BACKUP_POWER) &&
            !diag_option(DIAG_CACHE_WITHOUT_BACKUP) && !(request.cache_cfg_flags & CCF_IGNORE_BACKUP_POWER)) {
            UART_Print("Cache Cfg Buf Invalid: batt count=%u, diag opt=0x%08X, cfg flags=0x%02X\n", battery_count,
                       IoPathVars.diags_options, request.cache_cfg_flags);
            valid = false;
        }
    } else if (request.disable_flag != DISABLE_REQUEST) {
        UART_Print("Cache Cfg Buf Invalid: Disable flag = 0x%02X\n", request.disable_flag);
        valid = false;
    }
    return valid;
}

// The NVRAM's counters and the length words of its log start afresh, and it belongs to this configuration.
void restart_nvram_log()
{
    cache_nvram_image& nvram = cache_nvram_contents;
    nvram.ecc_error_counts[CACHE_NVRAM_READ_ERRORS] = 0;
    nvram.ecc_error_counts[CACHE_NVRAM_WRITE_ERRORS] = 0;
    // Length word 0 marks an entry as free, so clearing that word empties the log; the address
    // words may keep their old values.
    for (auto& entry : nvram.ecc_error_log)
        entry[1] = 0;
    // The signature goes into the image before the write, so that the device holds the cleared log
    // and its owner together. The copy into the metadata comes last and carries the zeroed
    // counters there too.
    nvram.config_signature = global_ris->array_config.configuration_signature;
    I2C_WriteDevice(I2C_CACHE_NVRAM, &nvram);
    copy_cache_nvram_to_ris();
}

// The ring keeps one free entry, whose length word is 0, as its write position.
template <typename Entry, typename Write>
void append_to_ring(Entry* entries, Write write)
{
    // Stays 0 when no entry is free, so writing then starts again at the front of the ring.
    u32 at = 0;
    for (u32 i = 0; i < CACHE_ECC_LOG_ENTRIES; i++) {
        if (entries[i].length_word() == 0) {
            at = i;
            break;
        }
    }
    write(entries[at]);
    // The entry after the new one becomes the next write position, at the cost of the oldest
    // record once the ring has gone round. Writing the last entry frees entry 0, because the index
    // is taken modulo CACHE_ECC_LOG_ENTRIES. From an empty log, the first error goes to entry 0
    // and the second to entry 1.
    entries[(at + 1) % CACHE_ECC_LOG_ENTRIES].clear_length();
}

// Laid over the NVRAM log's pairs of words by a cast in log_parity_error, to give append_to_ring
// the two length functions it calls. The size must stay that of one pair, or indexing would step
// across the entries wrongly.
struct nvram_entry {
    le<u32> words[2];
    u32 length_word() const { return words[1]; }
    void clear_length() { words[1] = 0; }
};
static_assert(sizeof(nvram_entry) == 8);

// The same adapter for the metadata's log. It may hold nothing beyond the ris_cache_error, since
// an array of those is addressed as an array of this type.
struct ris_entry {
    ris_cache_error entry;
    u32 length_word() const { return entry.length; }
    void clear_length() { entry.length = 0; }
};
static_assert(sizeof(ris_entry) == sizeof(ris_cache_error));

// Stops at 0xFFFF instead of wrapping to 0, so a long run of errors cannot make the metadata's
// count look small.
u16 saturating_add(u16 count)
{
    return count == SATURATED_COUNT ? count : static_cast<u16>(count + 1);
}

void fill_reply_header(cache_status_reply& reply, const ris_controller& ctlr)
{
    cache_config_header& header = reply.header;
    // The header has room for volumes 0 to 31 only; the full 64-bit map follows in
    // fill_reply_settings, and the offset set below tells the host where to find it.
    header.disabled_map = ctlr.cache_disabled_map.words[0];
    header.mbytes_for_read_cache = ctlr.mbytes_for_read_cache;
    header.mbytes_for_write_cache = ctlr.mbytes_for_write_cache;
    header.disable_flag = cache_configured() ? 0 : 1;
    header.extended_map_offset = CACHE_REPLY_DISABLED_MAP_OFFSET;
    header.word_11 = CACHE_REPLY_FAILURE_MAP_OFFSET;
    header.word_13 = 0;
    header.cache_cfg_flags = ctlr.cache_cfg_flags;
    header.dword_16 = CACHE_REPLY_SIZE;
    header.extended_map_bits = CACHE_REPLY_MAP_BITS;
    header.header_length = CACHE_REPLY_HEADER_LENGTH;
    header.more_cache_cfg_flags = ctlr.more_cache_cfg_flags;
}

void fill_reply_settings(cache_status_reply& reply, const ris_controller& ctlr)
{
    reply.failure_map = ctlr.cache_failure_map.words[0];
    reply.ecc_log_entries = CACHE_ECC_LOG_ENTRIES;
    reply.byte_217 = CACHE_REPLY_BYTE_217;
    reply.non_backed_mbytes = ctlr.cache_non_backed_mbytes;
    // A super-capacitor module reports its controller's firmware version as the revision; any
    // other kind of backup reports the revision read over I2C.
    reply.cache_hw_rev = fbwc_flash_data.backup_power_kind == FBWC_SUPER_CAPACITOR_MODULE
                             ? fbwc_flash_data.pic_fw_version
                             : cache_i2c_autorev;
    reply.cache_module_mbytes = static_cast<u16>(cache_module_size_MiB());
    reply.cache_support_flags = CACHE_SUPPORT_FLAGS;
    // The widening to 64 bits must come before the shift. Volume 33 is bit 1 of the high word and
    // ends up as bit 33 of the map.
    reply.extended_cache_disabled_unit_map =
        u64{ctlr.cache_disabled_map.words[1]} << 32 | ctlr.cache_disabled_map.words[0];
    reply.extended_cache_failure_map = u64{ctlr.cache_failure_map.words[1]} << 32 | ctlr.cache_failure_map.words[0];
}

void fill_reply_backup_power(cache_status_reply& reply)
{
    batt_status block{};
    const u32 kind = get_battery_type();
    HAL_API_Batt_GetStatus(kind, block);
    // The kind decides which member of the status block is meaningful: `module` for flash-backed
    // memory, `packs` otherwise. With flash backup the two battery fields hold 0 or 1; with packs
    // they hold masked bit maps.
    if (kind == BATTERY_FLASH_BACKED) {
        reply.failed_batteries = fbwc_flash_data.charge_error ? 1 : 0;
        reply.installed_batteries = fbwc_flash_data.supercap_present ? 1 : 0;
        reply.fbwc_hw_status[0] = block.module.control_status_1;
        reply.fbwc_hw_status[1] = block.module.control_status_2;
        reply.fbwc_hw_status[2] = block.module.control_status_3;
        const bool super_capacitor = fbwc_flash_data.backup_power_kind == FBWC_SUPER_CAPACITOR_MODULE;
        // The fourth and fifth status bytes exclude each other: a super-capacitor module fills the
        // fifth and leaves the fourth 0, and other modules do the reverse.
        reply.fbwc_hw_status[3] = super_capacitor ? 0 : block.module.asic_interrupt_source;
        reply.fbwc_hw_status[4] = super_capacitor ? fbwc_flash_data.optrom_flash_status : 0;
    } else {
        reply.failed_batteries = static_cast<u16>(block.packs.failed_map & BATTERY_UNIT_MASK);
        reply.installed_batteries = static_cast<u16>(block.packs.installed_map & BATTERY_UNIT_MASK);
        vmk_Memcpy(reply.detailed_batt_status, block.packs.extended_status, sizeof(block.packs.extended_status));
    }
}

// The host turned the cache off: no parts, no sizes, nothing configured.
void disable_at_request(ris_controller& ctlr)
{
    {
        // The presence flags and the recorded sizes change in one stay in the section, so other
        // processors cannot see a part present with size 0. The save follows once the section is
        // left.
        const section_guard guard;
        cache.read_part_present = 0;
        cache.write_part_present = 0;
        ctlr.cache_status_flags = 0;
        ctlr.mbytes_for_write_cache = 0;
        ctlr.mbytes_for_read_cache = 0;
    }
    UART_Print("Cache disabled at user request\n");
    save_ris();
}

// The cache built anew is the configured one: its sizes and map are recorded, and what was known of the old one
// goes.
void record_configuration(ris_controller& ctlr, u16 read, u16 write, u32 map_low, u32 map_high)
{
    // Has to come first: it zeroes the sizes, the status flags and the disabled map, and would
    // wipe the values written below.
    reset_cache_config();
    // Records left in the status area belong to data that is no longer this cache's.
    clear_status_area();
    // Entered only now, because the reset writes the NVRAM device and the clearing of the status
    // area waits for a DMA.
    const section_guard guard;
    // A new configuration forgets the restart's findings and every memory error.
    clear_policy_flags();
    cache.cache_data_obsolete = 0;
    ctlr.cache_status_flags = RIS_CACHE_CONFIGURED;
    ctlr.cache_disabled_map.words[0] = map_low;
    ctlr.cache_disabled_map.words[1] = map_high;
    ctlr.mbytes_for_write_cache = write;
    ctlr.mbytes_for_read_cache = read;
}

} // namespace

u32 cache_set_configuration(const cache_configuration& request)
{
    // Dirty data that belong to volumes in an abnormal state would have to be drained for the
    // change, so the request is refused before anything is touched.
    if (IoPathVars.abnormal_volume_state && DirtyQLength() != 0) {
        UART_Print("Abnormal volume state\n");
        return SET_CACHE_REFUSED;
    }
    // A request to disable is let through even without memory or after a fatal memory error, since
    // it needs no working cache.
    if (request.disable_flag != DISABLE_REQUEST &&
        (cache_size_MiB == 0 || (wcxc_cache_error_status & ECC_FAILED_AFTER_START))) {
        sob_passfail(PASSFAIL_FAILED, "No module or fatal error, cache_error_status=0x%04X\n", wcxc_cache_error_status);
        return SET_CACHE_REFUSED;
    }
    cache.trying_to_config = 1;
    update_cache_status();
    if (!valid_request(request))
        return give_up(SET_CACHE_BAD_PARAMETERS, "Bad parameters\n");

    // Comes before the drain, so that lines of failed volumes are dealt with before dirty data
    // have to be written out.
    invalidate_cache_for_all_failed_volumes();
    if (!cease_cache_activity(true))
        return give_up(SET_CACHE_REFUSED, "Unable to flush dirty data\n");
    turn_batteries_off_if_cache_empty();

    ris_controller& ctlr = settings();
    {
        const section_guard guard;
        ctlr.cache_cfg_flags = request.cache_cfg_flags;
        ctlr.more_cache_cfg_flags = request.more_cache_cfg_flags;
        // cache_auto_reconfigure takes a recorded total of 0 as a cache not yet set up and marks
        // it configured. Recording the total here lets a request to disable hold over the next
        // start.
        if (ctlr.cache_total_mbytes == 0)
            ctlr.cache_total_mbytes = static_cast<u16>(cache_size_MiB);
    }

    if (request.disable_flag == DISABLE_REQUEST) {
        disable_at_request(ctlr);
        return 0;
    }

    // Whatever the host asked, the backed memory is the write cache and the rest the read cache.
    const u16 read = mib_of(non_backed_cache_size);
    const u16 write = mib_of(wcxc_ram_size);
    UART_Print("Set Cache Configuration: Write=%u MiB, Read=%u MiB\n", write, read);
    const u32 map_low = request.disabled_map_low;
    // Without an extended map the request describes volumes 0 to 31, and the cache stays on for
    // the volumes above.
    const u32 map_high = request.extended_map ? request.disabled_map_high : 0;
    if (initialize_cache(read, write, map_low, map_high) == 0)
        return give_up(SET_CACHE_REFUSED, "Cache won't initialize\n");

    record_configuration(ctlr, read, write, map_low, map_high);
    update_cache_status();
    expand_update_cache_status();
    // Tested after record_configuration, which sets the status flags afresh and would drop this
    // bit, and before save_ris, so that the bit is saved as well.
    if (!batteries_charged()) {
        const section_guard guard;
        ctlr.cache_status_flags |= RIS_CACHE_CONFIGURED_UNCHARGED;
    }
    initialize_cache_signatures();
    // Memory lent to a capacity expansion still needs its backup power, so the batteries stay on
    // in that case.
    if (!cache_ram_allocated_for_expand)
        turn_batteries_off();
    save_ris();
    cmm_update_original_read_percent();
    return 0;
}

u32 flush_write_cache(u8 keep_disabled)
{
    // A data retention test needs its dirty data left in place, so the flush reports success
    // without writing anything.
    if (diag_data_retention_testing())
        return 0;
    {
        const section_guard guard;
        // Set before the drain. A later flush with keep_disabled 0 lifts the hold of an earlier
        // one, and a failed drain leaves the new value in place.
        cache.host_flush_disable = keep_disabled;
        update_cache_status();
    }
    save_mp_data_during_cache_flush_command();
    if (!cease_cache_activity(false))
        return CACHE_FLUSH_FAILED;
    turn_batteries_off_if_cache_empty();
    return 0;
}

bool config_stop_cache_activity()
{
    if (!cache_configured()) {
        sob_error("Cannot stop cache if it's not configured\n");
        return false;
    }
    if (IoPathVars.abnormal_volume_state && DirtyQLength() != 0) {
        UART_Print("Cannot stop cache with data trapped\n");
        return false;
    }
    // Raised before the drain so that the cache is already being turned off while it empties. On
    // success it stays raised and the caller must end with config_reenable_cache; on failure it is
    // lowered here and the caller owes nothing.
    cache.trying_to_config = 1;
    update_cache_status();
    invalidate_cache_for_all_failed_volumes();
    if (cease_cache_activity(true))
        return true;
    cache.trying_to_config = 0;
    update_cache_status();
    UART_Print("config_stop_cache_activity: failed to cease cache activity.\n");
    return false;
}

void config_reenable_cache()
{
    cache.trying_to_config = 0;
    update_cache_status();
}

// Raises the same flag as config_stop_cache_activity but drains nothing, so dirty lines stay where
// they are. config_reenable_cache ends this state too.
void config_disable_cache_temporarily()
{
    cache.trying_to_config = 1;
    update_cache_status();
}

void cache_auto_reconfigure()
{
    if (global_ris == nullptr)
        return;
    ris_controller& ctlr = settings();
    const u16 total = static_cast<u16>(cache_size_MiB);
    const u16 non_backed = mib_of(non_backed_cache_size);
    if (cache.dirty_cache_found) {
        // The data held decide the layout until they are flushed; only the read part may follow the memory.
        if (ctlr.cache_non_backed_mbytes != non_backed) {
            ctlr.cache_non_backed_mbytes = non_backed;
            ctlr.mbytes_for_read_cache = non_backed;
        }
        return;
    }
    // Memory found where none was recorded configures the cache by itself. The totals then differ,
    // so the sizes are filled in further down.
    if (ctlr.cache_total_mbytes == 0 && total != 0)
        ctlr.cache_status_flags |= RIS_CACHE_CONFIGURED;
    // A cache that was turned off stays off whatever memory is found; its sizes are only kept at
    // 0.
    if (!(ctlr.cache_status_flags & RIS_CACHE_CONFIGURED)) {
        ctlr.mbytes_for_read_cache = 0;
        ctlr.mbytes_for_write_cache = 0;
        return;
    }
    if (ctlr.cache_total_mbytes == total && ctlr.cache_non_backed_mbytes == non_backed)
        return;

    // With 1024 MiB found, 128 of them not backed, the write part becomes 896. If 384 was
    // recorded, cache_size_changed is set; a change that leaves the write part as it was does not
    // set it.
    const u16 write = static_cast<u16>(total - non_backed);
    if (write != ctlr.mbytes_for_write_cache)
        cache.cache_size_changed = 1;
    if (total == 0)
        ctlr.cache_status_flags &= ~RIS_CACHE_CONFIGURED;
    ctlr.mbytes_for_write_cache = write;
    ctlr.mbytes_for_read_cache = non_backed;
    ctlr.cache_non_backed_mbytes = non_backed;
    ctlr.cache_total_mbytes = total;
    // The save is only requested here, and not while volumes are in an abnormal state; the
    // settings in memory change either way.
    if (!IoPathVars.abnormal_volume_state)
        save_ris_needed = true;
    restart_nvram_log();
}

void reset_cache_config()
{
    if (global_ris == nullptr)
        return;
    ris_controller& ctlr = settings();
    {
        const section_guard guard;
        ctlr.cache_status_flags = 0;
        // The memory found is recorded although the sizes become 0, so that cache_auto_reconfigure
        // sees no change at the next start with the same memory.
        ctlr.cache_total_mbytes = static_cast<u16>(cache_size_MiB);
        ctlr.mbytes_for_write_cache = 0;
        ctlr.mbytes_for_read_cache = 0;
        ctlr.cache_disabled_map = {};
        ctlr.cache_non_backed_mbytes = mib_of(non_backed_cache_size);
        ctlr.cache_battery_count = battery_count;
    }
    // Left outside the section, as it writes to the NVRAM device.
    restart_nvram_log();
}

void copy_cache_nvram_to_ris()
{
    if (global_ris == nullptr)
        return;
    cache_nvram_image& nvram = cache_nvram_contents;
    ris_controller& ctlr = settings();
    // Overwrites the metadata's counts instead of adding to them: the NVRAM's image is the source
    // for counters and log.
    ctlr.cache_read_errors = nvram.ecc_error_counts[CACHE_NVRAM_READ_ERRORS];
    ctlr.cache_write_errors = nvram.ecc_error_counts[CACHE_NVRAM_WRITE_ERRORS];
    for (u32 i = 0; i < CACHE_ECC_LOG_ENTRIES; i++)
        ctlr.cache_error_log[i] = {nvram.ecc_error_log[i][0], nvram.ecc_error_log[i][1]};
    nvram.config_signature = global_ris->array_config.configuration_signature;
}

void log_parity_error(u32 address, u32 length, u8 kind)
{
    if (!wcxc_error_logging)
        return;
    const u32 first = address / CACHE_LINE_BYTES;
    // 64 bits keep the end of a range near the top of the address space from wrapping to a small
    // number.
    const u64 end = u64{address} + length;
    // The first line is tracked even for length 0. A range that starts 8 bytes before a line
    // boundary touches one line with length 8, since its end equals the boundary, and two lines
    // with length 16.
    for (u32 line = first; line == first || u64{line} * CACHE_LINE_BYTES < end; line++)
        track_ecc_errors(line);

    cache_nvram_image& nvram = cache_nvram_contents;
    const bool read_error = kind == ECC_LOG_READ_ERROR;
    const u32 counter = read_error ? CACHE_NVRAM_READ_ERRORS : CACHE_NVRAM_WRITE_ERRORS;
    (read_error ? cache_read_error_count : cache_write_error_count)++;
    nvram.ecc_error_counts[counter] = static_cast<u16>(nvram.ecc_error_counts[counter] + 1);

    // The log holds addresses in units of 8 bytes: 0x1000 is stored as 0x200. A length of 64 is
    // stored as 0x40, or as 0x80000040 when bit 0 of the kind is set.
    const u32 word_address = address / 8;
    const u32 length_word = length | ((kind & 1) ? ECC_LOG_KIND_BIT : 0);
    append_to_ring(reinterpret_cast<nvram_entry*>(nvram.ecc_error_log), [&](nvram_entry& entry) {
        entry.words[0] = word_address;
        entry.words[1] = length_word;
    });
    // Before the metadata exist, the NVRAM's image alone keeps the error, and no log message is
    // asked for.
    if (global_ris != nullptr) {
        ris_controller& ctlr = settings();
        u16& count = read_error ? ctlr.cache_read_errors : ctlr.cache_write_errors;
        count = saturating_add(count);
        append_to_ring(reinterpret_cast<ris_entry*>(ctlr.cache_error_log), [&](ris_entry& entry) {
            entry.entry = {word_address, length_word};
        });
        ecc_error_needs_logging = true;
    }
    cache_nvram_contents_updated = true;
}

void load_cache_nvram()
{
    // Cleared before the read because the read reports a bad checksum through this variable; a bit
    // left from an earlier load would be taken for a new one.
    cache_nvram_load_status = 0;
    if (I2C_ReadDevice(I2C_CACHE_NVRAM, &cache_nvram_contents) != NVRAM_SIZE_CACHE &&
        !(cache_nvram_load_status & CACHE_NVRAM_BAD_CHECKSUM))
        cache_nvram_load_status |= CACHE_NVRAM_SHORT_READ;
    // Any bit besides the checksum's counts as a read error. After a bad checksum alone the
    // contents are still parsed; after a short read they are not.
    const bool read_error = (cache_nvram_load_status & ~CACHE_NVRAM_BAD_CHECKSUM) != 0;
    if (read_error)
        UART_Print("FAILED: cache NVRAM Read Error\n");
    else if (cache_nvram_load_status == CACHE_NVRAM_BAD_CHECKSUM)
        UART_Print("FAILED: cache NVRAM Checksum Error - NVRAM zeroed out\n");
    if (!read_error)
        parse_factory_nvram_data(I2C_CACHE_NVRAM, &cache_nvram_contents);
    cache_nvram_contents.counters_since_load[0] = 0;
    cache_nvram_contents.counters_since_load[1] = 0;
}

void bmic_sense_cache_status_onboard(logical_request& request)
{
    auto* reply = static_cast<cache_status_reply*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, sizeof(cache_status_reply)));
    // The reply goes to the host whole, so fields that a branch below skips, such as the settings
    // when there are no metadata, must read as 0.
    vmk_Memset(reply, 0, sizeof(*reply));

    u16 code = 0;
    u32 status = 0;
    // Must run before clear_reported_nvram_flags, so that the conditions cleared there still show
    // in this reply.
    get_cache_status(code, status, true);
    if (global_ris != nullptr) {
        fill_reply_header(*reply, settings());
        fill_reply_settings(*reply, settings());
        reply->board_present = daughter_board_attached || code == CACHE_OFF_FBWC_FATAL_ERROR ? 1 : 0;
    } else {
        reply->header.disable_flag = 1;
    }
    reply->status = status;
    reply->disable_code = code;
    reply->total_memory_mbytes = static_cast<u16>(cache_size_MiB);
    reply->battery_count = battery_count;
    reply->battery_status = battery_status;
    const cache_nvram_image& nvram = cache_nvram_contents;
    reply->nvram_read_errors = nvram.ecc_error_counts[CACHE_NVRAM_READ_ERRORS];
    reply->nvram_write_errors = nvram.ecc_error_counts[CACHE_NVRAM_WRITE_ERRORS];
    vmk_Memcpy(reply->ecc_log, nvram.ecc_error_log, sizeof(reply->ecc_log));
    reply->nvram_load_status = static_cast<u8>(cache_nvram_load_status);
    fill_reply_backup_power(*reply);

    // The host hears of lost data and of data at risk once.
    clear_reported_nvram_flags();
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
}
