// Building the line structures for a split of the cache memory; draining and emptying the cache, or one volume's part
// of it, or one range; lending the memory to a capacity expansion; retiring lines with memory errors; and each
// volume's share of the write cache.
//
// The tables are allocated once and reused. Every change of shared line state is made inside the section; the waits
// are one-tick sleeps outside it.
#include "cache/cache_setup.h"

#include "cache/backup_power.h"
#include "cache/dirty_queue.h"
#include "cache/flush.h"
#include "cache/host_path.h"
#include "cache/host_path_internal.h"
#include "cache/lines.h"
#include "cache/status_policy.h"
#include "cache/transfer.h"
#include "cache/write_limits.h"
#include "ciss/config_table.h"
#include "core/drive_params.h"
#include "core/schedule.h"
#include "halapi/cache_memory.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/parse_task.h"
#include "platform/string.h"
#include "project_norvik/discovery.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "wire/scsi_pages.h"

#include <bit>

namespace {

constexpr u32 TABLE_ALIGNMENT = 32;
constexpr u32 CLEAN_LINE_LIST_BYTES = 5461;
constexpr u32 MIN_WRITE_LINES = 68;
constexpr u32 MAX_STRIPE_LINES = MAX_FLUSH_LINES;
constexpr u32 MAX_FLUSH_LIMIT = 777;
constexpr u32 FAST_DRIVE_RPM = 14000;
constexpr u32 LARGE_FULL_STRIPE = 31744;
constexpr u32 RETIRED_LINES_LIMIT = 9;
constexpr u8 ECC_RETIRE_COUNT = 200;
constexpr u32 CEASE_RESET_ROUNDS = 3;

template <typename T>
T* table(u32 bytes)
{
    return static_cast<T*>(mem_alloc_aligned(MEM_LPRAM, MEM_NO_WAIT, bytes, TABLE_ALIGNMENT));
}

bool allocate_tables()
{
    cache.cache_table = table<cache_table_entry>(cache.total_cache_lines * sizeof(cache_table_entry));
    cache.cache_usage = table<u8>(cache.total_cache_lines);
    cache.clean_line_list = table<u32>(CLEAN_LINE_LIST_BYTES);
    const u32 pool_bytes = DirtyQMemBytes(cache.num_real_cache_lines);
    cache.dirty_queue_memory = pool_bytes == 0 ? nullptr : table<void>(pool_bytes);
    cache.set_heads = table<u32>(CACHE_SET_COUNT * sizeof(u32));
    return cache.cache_table != nullptr && cache.cache_usage != nullptr && cache.clean_line_list != nullptr &&
           (pool_bytes == 0 || cache.dirty_queue_memory != nullptr) && cache.set_heads != nullptr;
}

bool is_parity_level(u8 ft)
{
    return ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID51 || ft == FT_RAID6;
}

bool non_rotating_mix(u8 mix)
{
    return mix == MIX_SSD || mix == MIX_SAS_SSD || mix == MIX_SATA_SSD;
}

void reset_line(u32 line)
{
    cache_table_entry& entry = line_entry(line);
    entry = {};
    entry.dq_prev = line;
    entry.dq_next = line;
    entry.tag = NO_TAG;
    entry.volume = NO_VOLUME;
    entry.seq_prev = NO_LINE;
    entry.seq_next = NO_LINE;
    entry.set_prev = NO_LINE;
    entry.set_next = NO_LINE;
    entry.set = NO_SET;
    usage_of(line) = 0;
}

void link_lru(u32 first, u32 last, u32& lru, u32& mru)
{
    lru = NO_LINE;
    mru = NO_LINE;
    for (u32 line = first; line <= last; line++)
        lru_append(line, lru, mru);
}

u16 drive_class_of(const unit_config& layout)
{
    const u8 drive = member_or_stand_in(layout, 0);
    if (layout.physical_drive_count == 0 || drive >= MAX_DRIVES || drive_params == nullptr)
        return DRIVE_CLASS_ROTATING;
    const bool solid = drive_params[drive].medium_rotation_rate == ROTATION_SOLID_STATE;
    const device_type type = pal_device(drive).DevType;
    if (solid && type == DEV_SAS)
        return DRIVE_CLASS_SOLID_STATE;
    if ((type == DEV_SAS && drive_params[drive].medium_rotation_rate >= FAST_DRIVE_RPM) || (solid && type == DEV_SATA))
        return DRIVE_CLASS_FAST;
    return DRIVE_CLASS_ROTATING;
}

bool bandwidths_known()
{
    return memory_bandwidth_MBs != 0 && pci_bandwidth_MBs != 0 && sas_bandwidth_MBs != 0;
}

u8 queue_boundary_of(const unit_config& layout, const cache_unit_info& unit)
{
    const u64 memory = memory_bandwidth_MBs, pci = pci_bandwidth_MBs, sas = sas_bandwidth_MBs;
    const bool by_class = unit.drive_class < unit.data_drives;
    switch (layout.ft_mode) {
    case FT_RAID1:
        return bandwidths_known() && (2 * memory >= 3 * pci || 2 * memory >= 3 * sas) ? 0 : by_class;
    case FT_N_WAY_MIRROR: {
        const u64 k = layout.primary_drive_count == 0 ? 1 : layout.physical_drive_count / layout.primary_drive_count;
        return bandwidths_known() && (memory * k >= pci * (k + 1) || memory * k >= sas * (k + 1)) ? 0 : by_class;
    }
    case FT_RAID0:
        return bandwidths_known() && (memory >= 2 * pci || memory >= 2 * sas) ? 0 : by_class;
    default:
        return 0;
    }
}

u32 full_stripe_blocks(const unit_config& layout)
{
    return layout.blocks_per_row * (layout.num_parity_groups == 0 ? 1U : layout.num_parity_groups);
}

u32 gcd(u32 a, u32 b)
{
    while (b != 0) {
        const u32 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

void set_flush_limits(cache_unit_info& unit, const unit_config& layout, u32 n)
{
    const u32 dd = unit.data_drives;
    const u32 pg = layout.num_parity_groups == 0 ? 1 : layout.num_parity_groups;
    for (u32 k = 0; k <= n && k < FLUSH_LIMIT_ROWS; k++) {
        const u32 a = n - k;
        u32 f = 0, t = 0, s = 0;
        if (unit.parity_volume) {
            f = pg * ((dd > 5 ? 2 * dd : 4 * a) * a + 2);
            t = pg * dd * 75 / 4;
            s = pg * (a * a / 3 + dd * a / 5);
        } else {
            f = 3 * dd * a;
            t = 75 * dd;
            s = n == 0 ? 0 : dd * a * a / n;
        }
        const u32 cap = min(t, MAX_FLUSH_LIMIT);
        unit.flush_limit[k] = {static_cast<u16>(min(f, cap)), static_cast<u16>(min(s, cap))};
    }
}

u32 stripe_lines_of(const cache_unit_info& unit, const unit_config& layout)
{
    const u32 full = full_stripe_blocks(layout);
    const u32 strip = layout.distribution_factor;
    const u32 dd = unit.data_drives;
    u32 lines = 0;
    if (unit.parity_volume) {
        lines = full == 0 ? 1 : full / gcd(full, CACHE_LINE_BLOCKS); // lcm(full, 32) / 32
    } else {
        lines = CACHE_LINE_BLOCKS * dd;
        if (full / CACHE_LINE_BLOCKS > lines && full < LARGE_FULL_STRIPE)
            lines = full / CACHE_LINE_BLOCKS;
        const u32 max_sg = ciss_cfg_tbl.Max_SG_Elements.get();
        if (dd > 1 && strip != 0 && (lines * CACHE_LINE_BLOCKS / dd) / strip > max_sg)
            lines = dd * strip;
    }
    return min(max(lines, 1U), MAX_STRIPE_LINES);
}

void set_up_volume(u8 volume, u32 n)
{
    cache_unit_info& unit = cache.unit_info[volume];
    unit.acc_flush_lat = 3200;
    unit.seq_w_trend = 127;
    unit.drive_class = DRIVE_CLASS_ROTATING;
    unit.queue_boundary = 0;
    unit.stripe_lines = 1;
    unit.strip_line_mask = 0;
    if (global_ris == nullptr)
        return;
    const unit_config& layout = current_layout(volume);
    const bool in_use = layout.volume_state != VOLUME_UNUSED;
    unit.parity_volume = is_parity_level(layout.ft_mode);
    unit.dq_no_sort = in_use && non_rotating_mix(layout.drive_type_mix);
    unit.data_drives = layout.primary_drive_count;
    unit.dpw_step = unit.parity_volume && !unit.dq_no_sort && layout.physical_drive_count != 0
                        ? 3000 / layout.physical_drive_count
                        : 0;
    unit.disable_DPW = unit.dpw_step / 2;
    if (!cache.write_part_present || unit.cache_disabled)
        return;
    unit.drive_class = drive_class_of(layout);
    unit.queue_boundary = queue_boundary_of(layout, unit);
    if (!in_use)
        return;
    cache.last_pwrite_configured_unit = volume;
    set_flush_limits(unit, layout, n);
    unit.stripe_lines = stripe_lines_of(unit, layout);
    const u32 strip = layout.distribution_factor;
    unit.strip_line_mask =
        strip != 0 && (strip & (strip - 1)) == 0 ? static_cast<u16>(strip / CACHE_LINE_BLOCKS - 1) : u16{0};
    if (strip < CACHE_LINE_BLOCKS)
        unit.strip_line_mask = 0;
}

// Whether the parts fit the memory they are to lie in.
bool parts_fit(u32 read_lines, u32 write_lines)
{
    const u32 backed_lines = wcxc_ram_size / CACHE_LINE_BYTES;
    const u32 read_memory_lines = rc_ram_size / CACHE_LINE_BYTES;
    return write_lines <= (backed_lines != 0 ? backed_lines : cache.num_real_cache_lines) &&
           read_lines + write_lines <= cache.num_real_cache_lines &&
           (read_lines == 0 || read_lines <= read_memory_lines || backed_lines == 0);
}

// Each volume's cache is off where its bit is set. False when it is off for all.
bool take_disabled_map(u32 disabled_low, u32 disabled_high)
{
    const unit_bitmap disabled{{disabled_low, disabled_high}};
    bool any_enabled = false;
    for (u32 volume = 0; volume < CACHE_VOLUMES; volume++) {
        cache.unit_info[volume].cache_disabled = disabled.has(static_cast<u8>(volume));
        any_enabled |= !cache.unit_info[volume].cache_disabled;
    }
    return any_enabled;
}

// The write part first, the read part behind it, the virtual lines behind all real lines.
void place_parts(u32 read_lines, u32 write_lines)
{
    if (write_lines != 0) {
        cache.num_write_cache_lines = write_lines;
        cache.write_line_first = 0;
        cache.first_backed_line = 0;
        cache.write_line_last = write_lines - 1;
        cache.write_part_present = 1;
        cache.clean_scan_start = cache.clean_scan_cursor = cache.cache_usage;
        cache.clean_scan_end = cache.cache_usage + write_lines;
        cache.clean_line_list_index = 0;
    }
    if (read_lines != 0) {
        cache.read_line_first = write_lines != 0 ? cache.write_line_last + 1 : 0;
        cache.read_line_last = cache.read_line_first + read_lines - 1;
        cache.num_read_cache_lines = read_lines;
        cache.read_part_present = 1;
    }
    cache.virtual_line_first = cache.num_real_cache_lines;
    cache.virtual_line_last = cache.virtual_line_first + CACHE_VIRTUAL_LINES - 1;
}

// Every line empty and in no set; the read and virtual lines on their LRU lists.
void reset_lines_and_lists()
{
    for (u32 line = 0; line < cache.total_cache_lines; line++)
        reset_line(line);

    cache.cache_holds_data = 0;
    cache.invalidate_pending = 0;
    if (cache.read_part_present) {
        if (cache.read_line_last == cache.num_real_cache_lines - 1 && cache.read_line_last > cache.read_line_first) {
            cache.read_line_last--;
            cache.num_read_cache_lines--;
        }
        link_lru(cache.read_line_first, cache.read_line_last, cache.read_lru, cache.read_mru);
    }
    link_lru(cache.virtual_line_first, cache.virtual_line_last, cache.virtual_lru, cache.virtual_mru);

    for (u32 set = 0; set < CACHE_SET_COUNT; set++)
        cache.set_heads[set] = NO_LINE;
}

// All lines of the parts are available but the reserved ones, which stay locked for good.
void count_available_lines()
{
    cache.force_write_through = cache.write_part_present ? 0 : WRITE_THROUGH_NO_WRITE_PART;
    cache.lines_perm_locked = 0;
    cache.ecc_retired_lines = 0;
    cache.available_read_lines = cache.num_read_cache_lines;
    cache.available_write_lines = cache.num_write_cache_lines;
    cache.flush_limit_shift = static_cast<u8>(std::bit_width(cache.num_write_cache_lines / 16));

    for (u32 line = cache.reserved_first; cache.reserved_line_count != 0 && line <= cache.reserved_last; line++) {
        usage_of(line) = Locked;
        if (is_write_line(line))
            cache.available_write_lines--;
        else if (is_read_line(line))
            cache.available_read_lines--;
    }
}

void set_up_volumes()
{
    cache.vol_max_write_cache_lines = cache.num_write_cache_lines;
    cache.last_pwrite_configured_unit = 0;
    const u32 n = cache.num_write_cache_lines >> cache.flush_limit_shift;
    for (u8 volume = 0; volume < CACHE_VOLUMES; volume++) {
        cache.unit_info[volume].seq_tail_line = cache.write_line_first;
        set_up_volume(volume, n);
    }
}

} // namespace

u32 initialize_cache(u16 read_MiB, u16 write_MiB, u32 disabled_low, u32 disabled_high)
{
    UART_Print("Initializing cache: Write=%u MiB, Read=%u MiB\n", write_MiB, read_MiB);
    if (!cache.trying_to_config && !cease_cache_activity(true))
        return 0;

    cache.num_virtual_lines = CACHE_VIRTUAL_LINES;
    cache.read_line_first = cache.read_line_last = cache.num_read_cache_lines = cache.available_read_lines = 0;
    cache.write_line_first = cache.write_line_last = cache.num_write_cache_lines = cache.available_write_lines = 0;
    cache.read_part_present = 0;
    cache.write_part_present = 0;
    cache.total_cache_lines = cache.num_real_cache_lines + CACHE_VIRTUAL_LINES;

    if (!cache.tables_allocated) {
        if (!allocate_tables())
            return 0;
        cache.tables_allocated = 1;
    }
    DirtyQInit(cache.num_real_cache_lines, cache.dirty_queue_memory);

    if (!take_disabled_map(disabled_low, disabled_high))
        return 0;

    const u32 read_lines = u32{read_MiB} * CACHE_LINES_PER_MIB;
    const u32 write_lines = u32{write_MiB} * CACHE_LINES_PER_MIB;
    if (read_MiB == 1)
        return 0;
    if (write_lines != 0 && (write_lines < MIN_WRITE_LINES || write_lines < cache.reserved_line_count))
        return 0;
    if (!parts_fit(read_lines, write_lines))
        return 0;

    const section_guard guard;
    place_parts(read_lines, write_lines);
    reset_lines_and_lists();
    count_available_lines();
    set_up_volumes();
    return 1;
}

// ---- Draining ----

namespace {

bool retries_empty()
{
    for (const request_queue& list : cache.retry_lists)
        if (!list.empty())
            return false;
    for (const cache_unit_info& unit : cache.unit_info)
        if (!unit.retry_q.empty())
            return false;
    return cache.ready_queue.empty();
}

bool cache_quiet(bool send_retries)
{
    const section_guard guard;
    return cache.read_ahead_reqs_pending == 0 && cache.flush_write_reqs_pending == 0 &&
           cache.dma_requests_pending == 0 && (!DirtyQReady() || DirtyQLength() == 0) &&
           (!send_retries || retries_empty());
}

} // namespace

bool cease_cache_activity(bool send_retries)
{
    // A cache that was never built has had no activity to cease.
    if (!cache.tables_allocated)
        return true;
    UART_Print("cease_cache_activity, send_retries=%u task_id=%d\n", send_retries ? 1U : 0U,
               static_cast<int>(current_task_id()));
    cache.waiting_for_bufs_to_flush = 1;
    u32 resets = 0;
    while (!cache_quiet(send_retries)) {
        if (current_task_id() == PARSE_TASK) {
            if (send_retries && cache_retries_ready())
                dispatch_cache_retries();
            if (cache_flush_retries_waiting())
                dispatch_flush_retries();
        }
        if (cache.lines_perm_locked != 0 && resets < CEASE_RESET_ROUNDS) {
            if (resets != 0)
                invalidate_cache_for_all_failed_volumes();
            reset_flush_errors();
            resets++;
        }
        OS_sleep(1);
    }
    cache.waiting_for_bufs_to_flush = 0;
    return cache.lines_perm_locked == 0;
}

void invalidate_cache()
{
    if (!cache.tables_allocated)
        return;
    const section_guard guard;
    for (u32 line = 0; line < cache.total_cache_lines; line++) {
        cache_table_entry& entry = line_entry(line);
        move_line_to_new_set(line, NO_SET);
        entry.V_bits = entry.D_bits = entry.I_bits = 0;
        if (!reserved_region(line))
            usage_of(line) = 0;
        if (DirtyQReady())
            DirtyQRemove(line);
    }
    cache.cache_holds_data = 0;
}

namespace {

// Until no flush, read-ahead or transfer of the volume is in flight; parked requests run meanwhile.
void wait_for_volume_requests(const cache_unit_info& unit)
{
    for (;;) {
        {
            const section_guard guard;
            if (unit.flush_reqs == 0 && cache.read_ahead_reqs_pending == 0 && cache.dma_requests_pending == 0)
                return;
        }
        dispatch_cache_retries();
        dispatch_flush_retries();
        OS_sleep(1);
    }
}

// Inside the section: the line holds nothing of its volume any more, dirty or not, and is idle.
void forget_line(u32 line, bool from_parse, signal_list& wake)
{
    cache_table_entry& entry = line_entry(line);
    u8& usage = usage_of(line);
    DirtyQRemove(line);
    entry.tag = NO_TAG;
    entry.volume = NO_VOLUME;
    entry.V_bits = entry.D_bits = entry.ND_bits = entry.I_bits = 0;
    if (from_parse)
        move_line_to_new_set(line, NO_SET);
    if (usage & Stuck_)
        cache.lines_perm_locked--;
    if (usage & (Dirty_ | Stuck_))
        return_to_available(line);
    usage = 0;
    if (is_write_line(line)) {
        clear_status_record(line);
        if (someone_waits_for_write_space())
            wake.ask(SIGNAL_WRITE_SPACE);
    }
}

} // namespace

void invalidate_cache_for_volume(u32 volume)
{
    if (!cache.tables_allocated || !cache.cache_holds_data || cache.bkgnd_using_cache_ram || volume >= CACHE_VOLUMES)
        return;
    wait_for_volume_requests(cache.unit_info[volume]);

    const bool from_parse = current_task_id() == PARSE_TASK;
    signal_list wake;
    bool other_data = false;
    bool dirty_left = false;
    {
        const section_guard guard;
        DirtyQClearVolume(static_cast<u8>(volume));
        for (u32 line = 0; line < cache.total_cache_lines; line++) {
            if (reserved_region(line))
                continue;
            if (line_entry(line).volume != volume) {
                other_data |= line_entry(line).V_bits != 0;
                dirty_left |= (usage_of(line) & (Dirty_ | Stuck_)) != 0;
                continue;
            }
            forget_line(line, from_parse, wake);
        }
        if (!other_data)
            cache.cache_holds_data = 0;
        if (!dirty_left)
            cache.powerup_flush_needed = 0;
    }
    if (!dirty_left)
        turn_batteries_off();
    const section_guard guard;
    wake.ask(SIGNAL_WRITE_SPACE);
    wake.send();
}

void invalidate_cache_for_all_failed_volumes()
{
    if (global_ris == nullptr)
        return;
    for (u8 volume = 0; volume < CACHE_VOLUMES; volume++) {
        const u8 state = current_layout(volume).volume_state;
        if (state == VOLUME_FAILED || state == VOLUME_UNUSED)
            invalidate_cache_for_volume(volume);
    }
}

bool invalidate_cache_for_big_request(logical_request& request, u32 lines)
{
    if (!cache.tables_allocated || cache.bkgnd_using_cache_ram)
        return true;
    const bool write = request.command == BMIC_WRITE || request.command == BMIC_WRITE_TO_MEDIA;
    const u64 first_tag = request.block >> CACHE_LINE_SHIFT;
    bool reset_done = false;
    bool promoted = false;
    bool drained = false;
    for (u32 pass = 0;; pass++) {
        bool waited = false;
        bool meets_image = false;
        {
            const section_guard guard;
            // The lines that this start restored stay in the flash until their power-up flush has ended, and a cut
            // that the backup power cannot save brings them back at the next start, to be written once more: a write
            // over one of them that went to the drives before would be overwritten with older data. The cache is
            // drained first, which ends the power-up flush and leaves the image obsolete.
            const bool image_held = write && !drained && brown_out_restore_held();
            for (u32 position = 0; position < lines && !meets_image; position++) {
                const u32 line = find_line(request.unit, first_tag + position);
                if (line == NO_LINE || !is_real_line(line))
                    continue;
                cache_table_entry& entry = line_entry(line);
                const u8 usage = usage_of(line);
                const bool blocking_bits = (usage & USAGE_IN_THE_WAY) != 0;
                if (!blocking_bits && !(write && (entry.V_bits != 0 || usage & R_Lock)))
                    continue;
                if (image_held) {
                    meets_image = true;
                    continue;
                }
                if (usage & Stuck_) {
                    if (pass != 0 || reset_done)
                        return false;
                    reset_done = true;
                    const section_pause pause;
                    reset_flush_errors();
                    waited = true;
                    break;
                }
                if (!blocking_bits) {
                    // Only valid blocks of a write's range: dropped. A fill still in flight may bring the drives'
                    // old blocks, so that they are not taken as valid when it lands.
                    if (usage & R_Lock) {
                        const u32 mask = request_mask_in_line(request, position);
                        entry.V_bits &= ~mask;
                        entry.I_bits |= mask;
                    } else {
                        entry.V_bits = entry.D_bits = entry.I_bits = entry.ND_bits = 0;
                        move_line_to_new_set(line, NO_SET);
                        clear_status_record(line);
                    }
                    continue;
                }
                if (usage & F_Lock) {
                    entry.flags |= Priority;
                    if (!promoted) {
                        promoted = true;
                        const section_pause pause;
                        prioritize_cache_physicals(request);
                    }
                } else if (usage & Dirty_) {
                    DirtyQPrioritize(line);
                }
                waited = true;
            }
        }
        if (meets_image) {
            drained = true;
            if (!cease_cache_activity(false))
                return false;
            turn_batteries_off_if_cache_empty();
            continue;
        }
        if (!waited)
            return true;
        OS_sleep(1);
    }
}

// ---- Lending the memory ----

u32 allocate_cache_ram(u32 /*unused*/, u32& blocks)
{
    if (!cease_cache_activity(true))
        return CACHE_RAM_NOT_LENT;
    cache.bkgnd_using_cache_ram = 1;
    update_cache_status();
    turn_batteries_on();
    blocks = cache_data_only_size / SECTOR_SIZE;
    return cache_offset_to_data;
}

namespace {

// The cache is configured and no stored code keeps it off.
bool configured_without_stored_code()
{
    if (global_ris == nullptr)
        return false;
    const u8 flags = global_ris->ctlr.cache_status_flags;
    return (flags & (RIS_CACHE_CONFIGURED | RIS_CACHE_DISABLE_CODE_STORED)) == RIS_CACHE_CONFIGURED;
}

} // namespace

void free_cache_ram()
{
    if (!cache.bkgnd_using_cache_ram)
        return;
    turn_batteries_off();
    if (configured_without_stored_code()) {
        const ris_controller& ctlr = global_ris->ctlr;
        initialize_cache(ctlr.mbytes_for_read_cache, ctlr.mbytes_for_write_cache, ctlr.cache_disabled_map.words[0],
                         ctlr.cache_disabled_map.words[1]);
        if (cache_meta_start != nullptr)
            vmk_Memset(cache_meta_start + CACHE_STATUS_AREA_OFFSET, 0,
                       cache.reserved_line_count * sizeof(cache_status_record));
        check_cache_memory_error();
    }
    cache.bkgnd_using_cache_ram = 0;
    update_cache_status();
}

// ---- Write-cache shares, memory errors and the surface analysis's question ----

void adjust_vol_max_write_cache_lines()
{
    if (!cache.enabled || global_ris == nullptr || cache.num_write_cache_lines <= 64)
        return;
    u32 writers = 0;
    if (!(global_ris->ctlr.more_cache_cfg_flags & MCCF_EQUAL_WRITE_SHARES)) {
        for (cache_unit_info& unit : cache.unit_info) {
            if (unit.active || !unit.retry_q.empty())
                writers++;
            unit.active = 0;
        }
    }
    cache.vol_max_write_cache_lines =
        writers != 0 ? cache.num_write_cache_lines / writers : cache.num_write_cache_lines;
}

void track_ecc_errors(u32 line)
{
    if (!cache.tables_allocated || line >= cache.num_real_cache_lines)
        return;
    cache_table_entry& entry = line_entry(line);
    if (entry.ecc_error_count != 0xFF)
        entry.ecc_error_count++;
    if (entry.ecc_error_count < ECC_RETIRE_COUNT)
        return;
    const section_guard guard;
    if (!(usage_of(line) & ECCErr)) {
        usage_of(line) |= ECCErr;
        cache.ecc_lines_pending_removal = 1;
    }
}

void remove_lines_from_use()
{
    bool busy_left = false;
    bool too_many = false;
    {
        const section_guard guard;
        for (u32 line = 0; line < cache.num_real_cache_lines; line++) {
            const u8 usage = usage_of(line);
            if (!(usage & ECCErr))
                continue;
            if (usage != ECCErr) {
                busy_left = true;
                continue;
            }
            cache_table_entry& entry = line_entry(line);
            if (entry.tag == NO_TAG)
                continue;
            entry.tag = NO_TAG;
            entry.volume = NO_VOLUME;
            entry.V_bits = entry.I_bits = 0;
            move_line_to_new_set(line, NO_SET);
            cache.ecc_retired_lines++;
        }
        cache.ecc_lines_pending_removal = busy_left;
        if (cache.ecc_retired_lines > RETIRED_LINES_LIMIT && !cache.too_many_retired_lines) {
            cache.too_many_retired_lines = 1;
            too_many = true;
        }
    }
    if (too_many)
        update_cache_status();
}

bool check_inconsistency_expected_due_to_new_dirt(u8 volume, u64 block, u32 count)
{
    if (!cache.write_part_present || !cache.tables_allocated)
        return false;
    const section_guard guard;
    for (u32 i = 0; CACHE_LINE_BLOCKS * i < count; i++) {
        const u32 line = find_line(volume, (block + CACHE_LINE_BLOCKS * i) / CACHE_LINE_BLOCKS);
        if (line == NO_LINE)
            continue;
        if (usage_of(line) & (F_Lock | Dirty_) || line_entry(line).ND_bits != 0)
            return true;
    }
    return false;
}
