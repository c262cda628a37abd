// The host's reads and writes through the cache: a read served from cache lines, a miss turned into a fill of lines
// from the drives (widened by read-ahead) or a separate read-ahead, a write copied into backed lines and marked dirty,
// a write sent around the cache, or a request parked until lines are free.
//
// A write is acknowledged only once its data has landed in backed memory and the line's status record says so: the
// lines are dirty and their records carry the tag before the transfer starts, and the transfer's completion records
// the landed blocks before the host is told.
#include "cache/host_path.h"

#include "cache/backup_power.h"
#include "cache/cache_setup.h"
#include "cache/dirty_queue.h"
#include "cache/flush.h"
#include "cache/host_path_internal.h"
#include "cache/lines.h"
#include "cache/transfer.h"
#include "core/dispatch.h"
#include "core/scatter_gather.h"
#include "hal_norvik/timer.h"
#include "os/clock.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "util/bits.h"

#include <bit>

namespace {

constexpr u32 MOST_UNCHECKED_SG_ELEMENTS = 255;
constexpr u32 READ_AHEAD_CANDIDATE_BLOCKS = 512;
constexpr u32 MOST_READ_AHEADS_PENDING = 4;
constexpr u32 DEEP_READ_AHEAD_LINES = 16;
constexpr u32 BUSY_DRIVE_REQUESTS = 32;
constexpr u32 READ_AHEAD_LINES_NEEDED = 67;
constexpr u8 FILL_RETRIES = 3;
constexpr u32 HOST_LOAD_SCALE = 64;
constexpr u32 LONG_STRIP_BLOCKS = 64;
// Of a coalesced request's longer list, the elements in its inline array are kept with it.
constexpr u32 SAVED_INLINE_BYTES = sizeof(logical_request::simple_array);

// Host commands of the cache: parked and waiting for a line, or answered with a result byte.
constexpr u8 RESULT_TO_DRIVES = 0;
constexpr u8 RESULT_PARKED = CACHE_PARKED;
constexpr u8 RESULT_SERVED = CACHE_SERVED;

// The failures, by where they happen.
constexpr u8 FAILED_STUCK_BIG_REQUEST = 0x03;
constexpr u8 FAILED_READ_HIT_VOLUME_FAILED = 0x13;
constexpr u8 FAILED_READ_HIT_FLUSH = 0x23;
constexpr u8 FAILED_FILL_ABANDONED_FLUSH = 0x33;
constexpr u8 FAILED_READ_AHEAD_SET_UP = 0x53;
constexpr u8 FAILED_READ_FLUSH = 0x63;
constexpr u8 FAILED_VIRTUAL_LINES = 0x73;
constexpr u8 FAILED_WRITE_LINES_FLUSH = 0x83;
constexpr u8 FAILED_NO_FILL_FLUSH = 0x93;
constexpr u8 FAILED_FILL_BUSY_FLUSH = 0xA3;
constexpr u8 FAILED_FILL_WAIT = 0xB3;
constexpr u8 FAILED_BYPASS_FLUSH = 0xC3;
constexpr u8 FAILED_WRITE_ALLOCATION = 0xD3;
constexpr u8 FAILED_WRITE_VOLUME_FAILED = 0xE3;
constexpr u8 FAILED_WRITE_THROUGH_FLUSH = 0xF3;

u8 park(logical_request& request, u32 lines, waiter_kind reason)
{
    unlock_cache_lines(request, lines);
    queue_cache_retry(request, reason);
    return RESULT_PARKED;
}

// The answer of a flush that the request waits for: on to the drives, parked, or `failed`.
u8 after_flush(logical_request& request, u8 flushed, u8 failed)
{
    switch (flushed) {
    case FLUSH_DONE:
        return RESULT_TO_DRIVES;
    case FLUSH_MUST_WAIT:
        queue_cache_retry(request, WAIT_FLUSH);
        return RESULT_PARKED;
    case FLUSH_HOST_TRANSFER:
        queue_cache_retry(request, WAIT_HOST_WRITE);
        return RESULT_PARKED;
    default:
        return failed;
    }
}

u8 flush_then(logical_request& request, u32 lines, bool invalidate, u8 failed)
{
    unlock_cache_lines(request, lines);
    return after_flush(request, flush_dirty_blocks(request, invalidate, false), failed);
}

bool cacheable_state(u8 state)
{
    return state == VOLUME_OK || state == VOLUME_DEGRADED || state == VOLUME_NEEDS_REBUILD ||
           state == VOLUME_REBUILDING;
}

u32 configured_volumes()
{
    u32 count = 0;
    for (u32 unit = 0; unit < MAX_UNITS; unit++)
        count += unit_in_use(unit);
    return count;
}

u32 idle_members(const unit_config& layout)
{
    u32 idle = 0;
    for (u32 i = 0; i < layout.physical_drive_count; i++) {
        const u8 drive = member_or_stand_in(layout, i);
        idle += drive < MAX_DRIVES && read_unlocked(pdd[drive].outstanding) == 0;
    }
    return idle;
}

// The moving average of host commands in progress, with this one's look counted; it is kept as HOST_LOAD_SCALE
// times its value.
u32 host_load()
{
    cache.host_load_average =
        cache.host_load_average * (HOST_LOAD_SCALE - 1) / HOST_LOAD_SCALE + read_unlocked(IoPathVars.cmds);
    return cache.host_load_average / HOST_LOAD_SCALE;
}

// A strip of many whole lines: read-ahead keeps to its ends.
bool long_strip_of_lines(u32 strip)
{
    return strip > LONG_STRIP_BLOCKS && strip % CACHE_LINE_BLOCKS == 0;
}

// A line whose usage is only Locked and that holds nothing: taken out of its set again.
void drop_empty_lines(logical_request& request, u32 lines)
{
    const section_guard guard;
    for (u32 position = 0; position < lines; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (is_real_line(line) && line_entry(line).V_bits == 0 && (usage_of(line) & ~Locked) == 0)
            move_line_to_new_set(line, NO_SET);
    }
}

// ---- Read-ahead bookkeeping ----

u32 line_at(const logical_request& request, u32 position)
{
    return position < CACHE_LINES_PER_REQUEST ? request.cache.cache_lines[position] : NO_LINE;
}

// The stream level of a large request's leading line, one lower once past 2; 0 without a line there.
u32 leading_level(const logical_request& request, u32 position)
{
    const u32 line = line_at(request, position);
    if (line == NO_LINE)
        return 0;
    const u8 count = line_entry(line).limit_count;
    return count > 2 ? count - 1U : count;
}

} // namespace

u8 member_or_stand_in(const unit_config& layout, u32 index)
{
    const u8 member = layout.drive_list[index];
    const u8 stand_in = layout.replacement_map[member];
    return stand_in < MAX_DRIVES ? stand_in : member;
}

void create_virt_entry_after_this_lreq(logical_request& request)
{
    const u64 tag = (request.block + request.block_count) >> CACHE_LINE_SHIFT;
    const section_guard guard;
    if (find_line(request.unit, tag) != NO_LINE)
        return;
    u32 line = cache.virtual_lru;
    for (u32 visited = 0; line != NO_LINE && visited < cache.num_virtual_lines && usage_of(line) != 0; visited++)
        line = line_entry(line).lru_next;
    if (line == NO_LINE || usage_of(line) != 0)
        return;
    usage_of(line) = Locked;
    move_to_virtual_mru(line);
    cache_table_entry& entry = line_entry(line);
    entry.tag = tag;
    entry.volume = request.unit;
    entry.limit_count = LIMIT_BEHIND_REQUEST;
    entry.ra_count = 0;
    entry.V_bits = 0;
    entry.I_bits = 0;
    move_line_to_new_set(line, cache_set_of(request.unit, tag));
    usage_of(line) = 0;
}

void bump_limit_counts(logical_request& request, u32 lines)
{
    const bool large = request.block_count > READ_AHEAD_CANDIDATE_BLOCKS;
    const bool unaligned_large =
        request.block_count > READ_AHEAD_CANDIDATE_BLOCKS + 1 && request.cache.cache_block_offset != 0 && lines > 2;
    u32 special = 0;
    u32 n = 0;
    if (large && lines > 0) {
        n = max(n, leading_level(request, 0));
        special = 1;
        if (unaligned_large) {
            n = max(n, leading_level(request, 1));
            special = 2;
        }
    }
    if (lines >= special + 2)
        for (u32 position = special; position < lines; position++)
            if (const u32 line = line_at(request, position); line != NO_LINE)
                n = max<u32>(n, line_entry(line).limit_count);
    for (u32 position = 0; position < lines; position++)
        if (const u32 line = line_at(request, position); line != NO_LINE)
            line_entry(line).limit_count = static_cast<u8>(min<u32>(n + 1, 0xFF));
}

bool ra_limit_reached(logical_request& request, u32 lines)
{
    const bool large = request.block_count > READ_AHEAD_CANDIDATE_BLOCKS;
    bool reached = false;
    for (u32 position = 0; position < lines && !reached; position++) {
        const u32 line = line_at(request, position);
        if (line == NO_LINE)
            continue;
        cache_table_entry& entry = line_entry(line);
        if (entry.limit_count > 1)
            reached = true;
        const u8 least = position == 0 && request.cache.cache_block_offset != 0 ? 2 : 1;
        if (large && entry.ra_count < least)
            reached = true;
        if (entry.ra_count != 0xFF)
            entry.ra_count++;
    }
    return reached;
}

bool ra_threshold_reached(const logical_request& request, u32 lines)
{
    for (u32 position = 0; position < lines; position++) {
        const u32 line = line_at(request, position);
        if (line != NO_LINE && !is_real_line(line) && line_entry(line).limit_count > 4)
            return true;
    }
    return false;
}

bool drives_too_busy(const unit_config& layout)
{
    for (u32 i = 0; i < layout.physical_drive_count; i++) {
        const u8 drive = member_or_stand_in(layout, i);
        if (drive >= MAX_DRIVES)
            continue;
        if (read_unlocked(pdd[drive].outstanding) + u32{pdd[drive].queued} < BUSY_DRIVE_REQUESTS)
            return false;
    }
    return true;
}

// ---- Writes ----

namespace {

struct write_plan {
    bool through = false; // handled as a write to media: nothing of it is kept in the cache
    bool sequential = false;
};

write_plan plan_write(logical_request& request, const unit_config& layout)
{
    cache_unit_info& unit = cache.unit_info[request.unit];
    write_plan plan;
    if (request.command == BMIC_WRITE_TO_MEDIA) {
        plan.through = true;
        return plan;
    }
    plan.through = cache.force_write_through != 0 || (unit.dq_no_sort && !unit.parity_volume) ||
                   !cacheable_state(volume_state_unlocked(layout));
    if (plan.through)
        return plan;
    unit.active = 1;
    const u64 tag = request.cache.cache_tag;
    {
        // The flush task reads the trend on another processor.
        const section_guard guard;
        plan.sequential =
            request.block == unit.next_write_block || (tag != 0 && find_line(request.unit, tag - 1) != NO_LINE);
        unit.seq_w_trend = unit.seq_w_trend + (plan.sequential ? 8 : 0) - unit.seq_w_trend / 128;
    }
    const u8 ccf = cache_cfg_flags();
    if (ccf & CCF_SEQUENTIAL_WRITES_ONLY) {
        plan.through = !plan.sequential;
    } else if (request.block_count > 63 && request.block == unit.next_write_block && !(ccf & CCF_KEEP_LARGE_WRITES) &&
               unit.queue_boundary) {
        const u64 load = u64{host_load()} * request.block_count;
        plan.through = load > u64{layout.primary_drive_count} * layout.distribution_factor * configured_volumes();
    }
    return plan;
}

// The write cache is full: bypass it, or wait for write space.
u8 no_write_lines(logical_request& request, u32 lines, const write_plan& plan, u32 present)
{
    const cache_unit_info& unit = cache.unit_info[request.unit];
    const u8 ccf = cache_cfg_flags();
    const bool bypass = (ccf & CCF_BYPASS_WHEN_FULL) || (unit.queue_boundary && !plan.sequential &&
                                                         request.block_count > 128 && !(ccf & CCF_KEEP_LARGE_WRITES));
    if (!bypass)
        return park(request, lines, WAIT_WRITE_SPACE);
    drop_empty_lines(request, lines);
    if (present == 0) {
        unlock_cache_lines(request, lines);
        return RESULT_TO_DRIVES;
    }
    return flush_then(request, lines, true, FAILED_BYPASS_FLUSH);
}

// The write goes to the drives past the cache; the cached blocks of its range are written out and dropped first.
u8 send_through(logical_request& request, u32 lines, u32 present)
{
    unlock_cache_lines(request, lines);
    if (present == 0)
        return RESULT_TO_DRIVES;
    return flush_dirty_blocks(request, true, true) == FLUSH_DONE ? RESULT_TO_DRIVES : FAILED_WRITE_THROUGH_FLUSH;
}

bool has_write_lines(const logical_request& request, u32 lines)
{
    return count_write_lines(request, lines) == lines;
}

u8 allocate_write_lines(logical_request& request, u32 lines)
{
    if (has_write_lines(request, lines))
        return ALLOCATED;
    const cache_unit_info& unit = cache.unit_info[request.unit];
    const bool again = (request.request_type & REQ_CACHE_RETRY) != 0;
    const bool room =
        cache.available_write_lines >= cache.num_write_cache_lines / 2 && cache.retry_counts[WAIT_WRITE_SPACE] == 0;
    const bool share_left =
        unit.retry_q.empty() && unit.simple_dq_len + unit.sorted_dq_len <= cache.vol_max_write_cache_lines;
    if (!again && !room && !share_left)
        return NO_LINES;
    return cache_allocate_lines(request, COUNT_PRESENT, lines, LINES_WRITE);
}

// Parity volumes, and any while flush reads are in flight: a write waits for a flush that must see the old data.
bool must_wait_for_flush(logical_request& request, const unit_config& layout, u32 lines)
{
    // A flush's completion clears the lines' locks and flags, and counts its reads, on another processor.
    const section_guard guard;
    const u8 ft = layout.ft_mode;
    if (ft != FT_RAID5 && ft != FT_RAID4 && ft != FT_RAID6 && cache.flush_read_reqs_pending == 0)
        return false;
    cache_unit_info& unit = cache.unit_info[request.unit];
    for (u32 position = 0; position < lines; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (!(usage_of(line) & F_Lock))
            continue;
        if (unit.disable_DPW < 16 * unit.dpw_step)
            unit.disable_DPW += unit.dpw_step;
        if (line_entry(line).flags & NoNewWrt) {
            request.cache.cache_blocking_line = line;
            return true;
        }
    }
    if (unit.disable_DPW != 0)
        unit.disable_DPW--;
    return false;
}

void mark_line_dirty(logical_request& request, u32 position, u32 now)
{
    const u32 line = request.cache.cache_lines[position];
    const u32 mask = request_mask_in_line(request, position);
    cache_table_entry& entry = line_entry(line);
    u8& usage = usage_of(line);
    if (usage & F_Lock && mask & entry.D_bits)
        entry.ND_bits |= mask;
    entry.flags &= ~FSkipped;
    entry.V_bits |= mask;
    entry.D_bits |= mask;
    entry.I_bits &= ~mask;
    entry.last_write_time = now;
    cache.cache_holds_data = 1;
    if (usage & Dirty_) {
        if (entry.dq_prev != line)
            DirtyQAddSimple(line);
        return;
    }
    write_status_tag(line);
    if (usage & Stuck_) {
        usage &= ~Stuck_;
        cache.lines_perm_locked--;
    } else {
        take_from_available(line);
    }
    usage |= Dirty_;
    DirtyQAddSimple(line);
}

bool throttle_due(const logical_request& request)
{
    const cache_unit_info& unit = cache.unit_info[request.unit];
    if (cache.available_write_lines >= cache.num_write_cache_lines / 2 ||
        more_cache_cfg_flags() & (MCCF_NO_WRITE_THROTTLE_A | MCCF_NO_WRITE_THROTTLE_B) ||
        read_unlocked(IoPathVars.active_host_read_count) != 0 ||
        unit.simple_dq_len + unit.sorted_dq_len < cache.num_write_cache_lines / 256)
        return false;
    const u32 row = min<u32>(cache.available_write_lines >> cache.flush_limit_shift, FLUSH_LIMIT_ROWS - 1);
    return unit.flush_reqs < unit.flush_limit[row].busy_host / 2 &&
           HAL_API_Timer_ReadLPTimer() - read_unlocked(IoPathVars.read_idle_stamp) > 100;
}

// Lets the flush task run while the write cache fills up and the drives have room.
void throttle(const logical_request& request)
{
    if (!throttle_due(request))
        return;
    cache.flash_flush_total++;
    let_flush_run();
}

u8 copy_into_cache(logical_request& request, const unit_config& layout, u32 lines, const write_plan& plan, u32 present)
{
    turn_batteries_on();
    if (check_cache_memory_error()) {
        if (volume_state_unlocked(layout) == VOLUME_FAILED) {
            unlock_cache_lines(request, lines);
            return FAILED_WRITE_VOLUME_FAILED;
        }
        drop_empty_lines(request, lines);
        return send_through(request, lines, present);
    }
    request.cache.cache_first_line = request.cache.cache_lines[0];
    {
        const section_guard guard;
        const u32 now = HAL_API_Timer_ReadLPTimer();
        for (u32 position = 0; position < lines; position++) {
            line_entry(request.cache.cache_lines[position]).rewrite_mark = plan.sequential;
            mark_line_dirty(request, position, now);
        }
        xfer_cache_data(request, TO_CACHE, false);
    }
    unlock_cache_lines(request, lines);
    throttle(request);
    return RESULT_SERVED;
}

u8 write_path(logical_request& request, const unit_config& layout, u32 lines)
{
    const write_plan plan = plan_write(request, layout);
    cache_unit_info& unit = cache.unit_info[request.unit];
    if (!(request.request_type & REQ_CACHE_RETRY))
        unit.next_write_block = request.block + request.block_count;

    check_lines_in_cache(request, 0, lines);
    const u32 present = count_real_lines(request, 0, lines);
    bool through_present = false;
    if (present != 0) {
        switch (wait_for_read_data(request, plan.through ? BMIC_WRITE_TO_MEDIA : BMIC_WRITE)) {
        case FILL_MET_BY_WRITE_TO_MEDIA:
            through_present = true;
            break;
        case LINE_BEING_WRITTEN:
            return park(request, lines, WAIT_HOST_WRITE);
        case LINE_BEING_FILLED:
            return park(request, lines, WAIT_FILL);
        default:
            break;
        }
    }
    if (plan.through || through_present)
        return send_through(request, lines, present);

    const u8 allocated = allocate_write_lines(request, lines);
    if (allocated == NO_LINES)
        return no_write_lines(request, lines, plan, present);
    if (allocated != ALLOCATED)
        return FAILED_WRITE_ALLOCATION;
    if (must_wait_for_flush(request, layout, lines))
        return park(request, lines, WAIT_FLUSH);
    return copy_into_cache(request, layout, lines, plan, present);
}

// ---- Reads ----

bool read_ahead_candidate(const logical_request& request, const unit_config& layout)
{
    const cache_unit_info& unit = cache.unit_info[request.unit];
    // A retried read is read as asked: a bad block in the read-ahead span must not fail it again.
    if (!cache.read_part_present || request.block_count > READ_AHEAD_CANDIDATE_BLOCKS ||
        request.request_type & REQ_RETRIED || read_unlocked(IoPathVars.active_write_thru_count) != 0)
        return false;
    const u32 redundant = u32{layout.parity_drives_per_group} * layout.num_parity_groups;
    return !unit.dq_no_sort || read_unlocked(IoPathVars.cmds) <= 4 || idle_members(layout) > redundant;
}

void save_sg_in_slot(logical_request& request, u8 slot_index)
{
    sg_save_slot& slot = cache.sg_save[slot_index];
    slot.count = request.sg_count;
    slot.sg = request.sg;
    if (request.sg_count <= INLINE_SG_ELEMENTS)
        vmk_Memcpy(slot.entries, request.simple_array, request.sg_count * sizeof(sg_element));
    else if (request.request_type & REQ_COALESCED)
        vmk_Memcpy(slot.entries, request.simple_array, SAVED_INLINE_BYTES);
    request.cache.cache_sg_slot = slot_index;
}

// The host's list back in the request, and the slot free again.
void restore_sg_from_slot(logical_request& request, u8 slot_index)
{
    sg_save_slot& slot = cache.sg_save[slot_index];
    request.sg_count = slot.count;
    request.sg = slot.sg;
    if (slot.count <= INLINE_SG_ELEMENTS)
        vmk_Memcpy(request.simple_array, slot.entries, slot.count * sizeof(sg_element));
    else if (request.request_type & REQ_COALESCED)
        vmk_Memcpy(request.simple_array, slot.entries, SAVED_INLINE_BYTES);
    const section_guard guard;
    slot.count = 0;
}

u8 take_sg_slot()
{
    for (;;) {
        {
            const section_guard guard;
            for (u8 slot = 0; slot < SG_SAVE_SLOTS; slot++) {
                if (cache.sg_save[slot].count == 0) {
                    cache.sg_save[slot].count = 1; // taken; the true count follows
                    return slot;
                }
            }
            cache.waiting_for_sg_slot = 1;
        }
        OS_sleep(1);
    }
}

void widen(logical_request& request, u32 span)
{
    request_cache_info& info = request.cache;
    info.cache_saved_block = request.block;
    info.cache_saved_count = request.block_count;
    info.cache_saved_offset = info.cache_block_offset;
    info.cache_saved_line_count = info.cache_line_count;
    request.block = info.cache_tag << CACHE_LINE_SHIFT;
    info.cache_block_offset = 0;
    request.block_count = span * CACHE_LINE_BLOCKS;
    info.cache_line_count = span;
}

void restore(logical_request& request)
{
    request_cache_info& info = request.cache;
    request.block = info.cache_saved_block;
    request.block_count = info.cache_saved_count;
    info.cache_block_offset = info.cache_saved_offset;
    info.cache_line_count = info.cache_saved_line_count;
}

bool all_fully_valid(const logical_request& request, u32 span)
{
    for (u32 position = 0; position < span; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (!is_real_line(line) || line_entry(line).V_bits != ALL_BLOCKS)
            return false;
    }
    return true;
}

void start_fill(logical_request& request, u32 span)
{
    set_read_lock(request);
    const u8 slot = take_sg_slot();
    save_sg_in_slot(request, slot);
    request.cache_linked_request = nullptr;
    request.cache.cache_first_line = request.cache.cache_lines[0];
    request.request_type |= REQ_CACHE_FILL;
    request.request_type &= ~REQ_HOST_BUFFERS;

    u32 skip = 0;
    while (skip + 1 < span && line_entry(request.cache.cache_lines[skip]).V_bits == ALL_BLOCKS)
        skip++;
    request.block += u64{skip} * CACHE_LINE_BLOCKS;
    request.block_count -= skip * CACHE_LINE_BLOCKS;
    request.cache.cache_line_count = span - skip;
    fill_sg_structure(request, request.cache.cache_lines + skip);
    request.cache.cache_line_count = span;
    unlock_cache_lines(request, span);
    const section_guard guard;
    cache.read_ahead_reqs_pending++;
}

u8 read_without_fill(logical_request& request, u32 lines, u8 failed)
{
    drop_empty_lines(request, lines);
    if (count_real_lines(request, 0, lines) == 0) {
        unlock_cache_lines(request, lines);
        return RESULT_TO_DRIVES;
    }
    return flush_then(request, lines, false, failed);
}

u8 fill_with_read_ahead(logical_request& request, const unit_config& layout, u32 lines, u32 looked_up)
{
    u32 extra = lines == 1 ? 2 : lines - 1;
    const u32 strip = layout.distribution_factor;
    if (long_strip_of_lines(strip)) {
        const u64 strip_lines = strip / CACHE_LINE_BLOCKS;
        const u64 end = request.cache.cache_tag + lines + extra + 1;
        const u64 pulled = end - end % strip_lines;
        if (pulled > request.cache.cache_tag + lines)
            extra = static_cast<u32>(pulled - request.cache.cache_tag - lines - 1);
    }
    if (lines + extra + 1 > MAX_FILL_LINES)
        extra = MAX_FILL_LINES > lines + 1 ? MAX_FILL_LINES - lines - 1 : 0;
    const u32 span = lines + extra + 1;
    if (extra == 0 || span > MAX_FILL_LINES)
        return read_without_fill(request, max(lines, looked_up), FAILED_NO_FILL_FLUSH);
    if (span > looked_up)
        check_lines_in_cache(request, looked_up, span - looked_up);
    if (cache_allocate_lines(request, COUNT_PRESENT, span, LINES_READ) != ALLOCATED)
        return read_without_fill(request, span, FAILED_NO_FILL_FLUSH);

    widen(request, span);
    if (request.block + request.block_count > layout.logical_blocks || all_fully_valid(request, span)) {
        restore(request);
        drop_empty_lines(request, span);
        unlock_cache_lines(request, span);
        return flush_dirty_blocks(request, false, true) == FLUSH_DONE ? RESULT_TO_DRIVES : FAILED_FILL_ABANDONED_FLUSH;
    }
    if (count_real_lines(request, 0, span) != 0) {
        const u8 waited = wait_for_read_data(request, BMIC_READ);
        const u8 flushed = waited == NOTHING_IN_THE_WAY ? flush_dirty_blocks(request, false, false) : u8{FLUSH_DONE};
        const bool busy = waited == LINE_BEING_FILLED || waited == LINE_BEING_WRITTEN || flushed == FLUSH_MUST_WAIT ||
                          flushed == FLUSH_HOST_TRANSFER;
        if (busy) {
            restore(request);
            return read_without_fill(request, span, FAILED_FILL_BUSY_FLUSH);
        }
        if (waited != NOTHING_IN_THE_WAY || flushed != FLUSH_DONE) {
            restore(request);
            unlock_cache_lines(request, span);
            return FAILED_FILL_WAIT;
        }
    }
    start_fill(request, span);
    return RESULT_TO_DRIVES;
}

// Sets up a read-ahead of `count` lines from `tag`. 0 when started, NO_LINES when lines are short or busy.
u8 start_read_ahead(logical_request& host, u64 tag, u32 count)
{
    logical_request& ahead = alloc_logical_request();
    ahead.command = BMIC_READ;
    ahead.status = 0;
    ahead.retry_count = FILL_RETRIES;
    ahead.unit = host.unit;
    ahead.layout = host.layout;
    ahead.block = tag << CACHE_LINE_SHIFT;
    ahead.block_count = count * CACHE_LINE_BLOCKS;
    ahead.cache.cache_block_offset = 0;
    ahead.cache.cache_tag = tag;
    ahead.cache.cache_set = cache_set_of(host.unit, tag);
    ahead.cache.cache_line_count = count;
    check_lines_in_cache(ahead, 0, count);
    u8 result = NO_LINES;
    if (cache_allocate_lines(ahead, COUNT_PRESENT, count, LINES_READ) == ALLOCATED) {
        const u8 flushed = flush_dirty_blocks(ahead, false, false);
        const u8 waited = flushed == FLUSH_DONE ? wait_for_read_data(ahead, BMIC_READ) : u8{NOTHING_IN_THE_WAY};
        if (flushed == FLUSH_DONE && waited == NOTHING_IN_THE_WAY)
            result = 0;
        else if (flushed == FLUSH_STUCK)
            result = FAILED_READ_AHEAD_SET_UP;
    }
    if (result != 0) {
        unlock_cache_lines(ahead, count);
        free_logical_request(ahead);
        return result;
    }
    create_virt_entry_after_this_lreq(ahead);
    bump_limit_counts(host, host.cache.cache_line_count);
    host.cache_linked_request = &ahead;
    ahead.cache_linked_request = &ahead;
    ahead.request_type = REQ_UNIT_COMMAND | REQ_CACHE_FILL;
    ahead.cache.cache_first_line = ahead.cache.cache_lines[0];
    set_read_lock(ahead);
    unlock_cache_lines(ahead, count);
    fill_sg_structure(ahead, ahead.cache.cache_lines);
    const section_guard guard;
    cache.read_ahead_reqs_pending++;
    return 0;
}

u8 read_ahead_answer(u8 started)
{
    return started == 0                          ? u8{CACHE_SERVED | CACHE_LINKED_REQUEST}
           : started == FAILED_READ_AHEAD_SET_UP ? FAILED_READ_AHEAD_SET_UP
                                                 : RESULT_SERVED;
}

u8 deep_read_ahead(logical_request& request, const unit_config& layout, u32 lines)
{
    if (!(host_load() <= 6 || request.block_count <= 127 || cache_cfg_flags() & CCF_ALWAYS_READ_AHEAD))
        return RESULT_SERVED;
    const u64 start = round_up<u64>(request.cache.cache_tag + lines + 3, DEEP_READ_AHEAD_LINES);
    const u32 probes = min(min(cache.num_read_cache_lines / 64, cache.available_read_lines / 32),
                           2 * static_cast<u32>(std::bit_width(request.block_count | 1)));
    for (u32 probe = 0; probe < probes; probe++) {
        const u64 tag = start + u64{probe} * DEEP_READ_AHEAD_LINES;
        if ((tag + DEEP_READ_AHEAD_LINES) << CACHE_LINE_SHIFT > layout.logical_blocks)
            return RESULT_SERVED;
        const u32 line = find_line(request.unit, tag);
        if (line != NO_LINE && is_real_line(line))
            continue;
        const u8 started = start_read_ahead(request, tag, DEEP_READ_AHEAD_LINES);
        if (started == 0)
            cache.deep_read_ahead_total++;
        return read_ahead_answer(started);
    }
    return RESULT_SERVED;
}

u8 hit_read_ahead(logical_request& request, const unit_config& layout, u32 lines)
{
    check_lines_in_cache(request, lines + 1, 2);
    u32 first_absent = NO_LINE;
    for (u32 i = 0; i < 3; i++)
        if (!is_real_line(request.cache.cache_lines[lines + i]) && first_absent == NO_LINE)
            first_absent = i;
    if (first_absent == NO_LINE) {
        const u8 answer = deep_read_ahead(request, layout, lines);
        unlock_cache_lines(request, lines + 3);
        return answer;
    }
    unlock_cache_lines(request, lines + 3);
    const u64 tag = request.cache.cache_tag + lines + first_absent;
    u32 count = min(max(4 * lines, 4U), MAX_FILL_LINES);
    const u32 strip = layout.distribution_factor;
    if (long_strip_of_lines(strip)) {
        const u64 mask = strip / CACHE_LINE_BLOCKS - 1;
        const u64 end = tag + count;
        const u64 cut = end & ~mask;
        if (cut > tag && ((mask + 1) & mask) == 0)
            count = static_cast<u32>(cut - tag);
    }
    if ((tag + count) << CACHE_LINE_SHIFT > layout.logical_blocks)
        return RESULT_SERVED;
    return read_ahead_answer(start_read_ahead(request, tag, count));
}

u8 read_hit(logical_request& request, const unit_config& layout, u32 lines, bool candidate)
{
    if (check_cache_memory_error()) {
        if (volume_state_unlocked(layout) == VOLUME_FAILED) {
            unlock_cache_lines(request, lines + candidate);
            return FAILED_READ_HIT_VOLUME_FAILED;
        }
        unlock_cache_lines(request, lines + candidate);
        return flush_dirty_blocks(request, false, true) == FLUSH_DONE ? RESULT_TO_DRIVES : FAILED_READ_HIT_FLUSH;
    }
    xfer_cache_data(request, FROM_CACHE, false);
    if (!candidate || cache.available_write_lines + cache.available_read_lines <= READ_AHEAD_LINES_NEEDED ||
        logical_pool_empty() || cache_allocate_lines(request, COUNT_PRESENT, lines, LINES_READ) != ALLOCATED ||
        ra_limit_reached(request, lines)) {
        unlock_cache_lines(request, lines + candidate);
        return RESULT_SERVED;
    }
    return hit_read_ahead(request, layout, lines);
}

u8 read_miss(logical_request& request, const unit_config& layout, u32 lines, bool candidate, u32 found)
{
    const u32 looked_up = lines + candidate;
    const u32 real = count_real_lines(request, 0, lines);
    if (!candidate || cache.read_ahead_reqs_pending > MOST_READ_AHEADS_PENDING) {
        if (real == 0) {
            unlock_cache_lines(request, looked_up);
            return RESULT_TO_DRIVES;
        }
        return flush_then(request, looked_up, false, FAILED_READ_FLUSH);
    }
    if (found == 0) {
        request.cache.cache_line_count = looked_up;
        const u8 allocated = cache_allocate_lines(request, COUNT_PRESENT, looked_up, LINES_VIRTUAL);
        request.cache.cache_line_count = lines;
        unlock_cache_lines(request, looked_up);
        return allocated == ALLOCATED ? RESULT_TO_DRIVES : FAILED_VIRTUAL_LINES;
    }
    if (real == 0) {
        if (ra_threshold_reached(request, lines))
            return fill_with_read_ahead(request, layout, lines, looked_up);
        if (cache_allocate_lines(request, COUNT_PRESENT, lines, LINES_VIRTUAL) == ALLOCATED)
            bump_limit_counts(request, lines);
        unlock_cache_lines(request, looked_up);
        return RESULT_TO_DRIVES;
    }
    if (count_write_lines(request, lines) == real)
        return flush_then(request, looked_up, false, FAILED_WRITE_LINES_FLUSH);
    if (request.block_count > READ_AHEAD_CANDIDATE_BLOCKS + 1 && request.cache.cache_block_offset != 0) {
        u32 valid = 0;
        bool reread = false, dirty = false;
        check_any_blocks_valid(request, valid, reread, dirty);
        if (!dirty && !reread) {
            unlock_cache_lines(request, looked_up);
            return RESULT_TO_DRIVES;
        }
    }
    return fill_with_read_ahead(request, layout, lines, looked_up);
}

u8 read_path(logical_request& request, const unit_config& layout, u32 lines)
{
    const bool candidate = read_ahead_candidate(request, layout);
    const u32 found = check_lines_in_cache(request, 0, lines + candidate);
    if (count_real_lines(request, 0, lines) != 0) {
        const u8 waited = wait_for_read_data(request, BMIC_READ);
        if (waited == LINE_BEING_FILLED || waited == LINE_BEING_WRITTEN) {
            if (cache.read_part_present)
                create_virt_entry_after_this_lreq(request);
            return park(request, lines + candidate, waited == LINE_BEING_FILLED ? WAIT_FILL : WAIT_HOST_WRITE);
        }
    }
    if (check_all_blocks_valid(request))
        return read_hit(request, layout, lines, candidate);
    return read_miss(request, layout, lines, candidate, found);
}

} // namespace

u8 cache_process_host_request(logical_request& request, unit_config& layout)
{
    if (cache.unit_info[request.unit].cache_disabled)
        return RESULT_TO_DRIVES;
    const u32 lines =
        request.request_type & REQ_CACHE_RETRY ? request.cache.cache_line_count : fill_lreq_cache_info(request);
    if (lines > MAX_CACHED_REQUEST_LINES ||
        (request.sg_count > MOST_UNCHECKED_SG_ELEMENTS && any_sg_element_misaligned(request)))
        return invalidate_cache_for_big_request(request, lines) ? RESULT_TO_DRIVES : FAILED_STUCK_BIG_REQUEST;
    if (request.command == BMIC_READ)
        return read_path(request, layout, lines);
    return write_path(request, layout, lines);
}

// ---- Completions ----

void read_fill_complete(logical_request& request)
{
    request_cache_info& info = request.cache;
    const bool host_fill = request.cache_linked_request == nullptr;
    const u32 span = info.cache_line_count;
    const u64 fill_first_block = request.block;
    const u64 first_tag = info.cache_tag;
    const u32 fill_sg_count = request.sg_count;
    bool failed = request.status >= REQUEST_FAILED;

    if (host_fill) {
        restore(request);
        if (request.request_type & REQ_HOST_COMMAND)
            request.request_type |= REQ_HOST_BUFFERS;
        if (fill_sg_count > INLINE_SG_ELEMENTS)
            free_logical_sg(request);
        restore_sg_from_slot(request, info.cache_sg_slot);
        if (!failed && !xfer_cache_data(request, FROM_CACHE, true))
            failed = true;
        if (check_cache_memory_error())
            failed = true;
        if (failed)
            request.status |= REQUEST_FAILED;
    }

    const section_guard guard;
    signal_list wake;
    for (u32 position = 0; position < span; position++) {
        const u32 line = info.cache_lines[position];
        if (!is_real_line(line))
            continue;
        cache_table_entry& entry = line_entry(line);
        const bool filled = ((first_tag + position) << CACHE_LINE_SHIFT) >= fill_first_block;
        if (filled && failed) {
            cache.read_ahead_fatal_err_count++;
            entry.limit_count = 2;
            entry.V_bits &= entry.D_bits;
        } else if (filled) {
            const u32 landed = ALL_BLOCKS & ~entry.I_bits & ~entry.ND_bits;
            entry.V_bits |= landed;
            if (landed != 0)
                cache.cache_holds_data = 1;
        }
        entry.ND_bits = 0;
        entry.I_bits = 0;
        usage_of(line) &= ~R_Lock;
        if (entry.waiters[WAIT_FILL] != 0)
            wake.add(line, SIGNAL_FILLED);
        if (is_write_line(line) && someone_waits_for_write_space())
            wake.ask(SIGNAL_WRITE_SPACE);
    }
    if (cache.read_ahead_reqs_pending != 0)
        cache.read_ahead_reqs_pending--;
    wake.send();
}

void cache_write_through_complete(logical_request& request)
{
    const u64 first = request.block >> CACHE_LINE_SHIFT;
    const u64 last = (request.block + request.block_count - 1) >> CACHE_LINE_SHIFT;
    const section_guard guard;
    if (!cache.tables_allocated)
        return;
    for (u64 tag = first; tag <= last && request.block_count != 0; tag++) {
        const u32 line = find_line(request.unit, tag);
        if (line == NO_LINE)
            continue;
        cache_table_entry& entry = line_entry(line);
        entry.V_bits = entry.D_bits;
        if (usage_of(line) & R_Lock)
            entry.I_bits |= ~entry.D_bits;
    }
}
