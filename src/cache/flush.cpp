// The flush task, which writes dirty lines back: it takes lines from the dirty queue, gathers consecutive dirty lines
// of a volume into one flush request to the volume's mapper, and when that completes marks the written blocks clean.
// Lines whose dirty blocks are scattered are first made whole by a flush read.
//
// A line's status record in backed memory lists its dirty blocks whose data has landed; cleaning a block takes it out,
// and nothing here ever adds a block whose data is not in the line.
#include "cache/flush.h"

#include "bkgnd/surface.h"
#include "cache/backup_power.h"
#include "cache/dirty_queue.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "cache/transfer.h"
#include "core/schedule.h"
#include "core/stripe_lock.h"
#include "hal_norvik/timer.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/feature_flags.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/parse_task.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "util/bits.h"

namespace {

constexpr u8 FLUSH_RETRIES = 3;
constexpr u32 FRUITLESS_PASSES_BEFORE_YIELD = 128;
constexpr u32 FRUITLESS_PASSES_BEFORE_SLEEP = 983010;
constexpr u32 MOST_FLUSH_READ_ENTRIES = 61;
constexpr u32 FLUSH_ERRORS_SHOWN = 5;
constexpr u32 MOST_LATENCY_PER_LINE = 6250;
constexpr u32 IDLE_SLEEP_TICKS = 10;
constexpr u16 LARGE_STRIP = 128;

// The number of leading ones of a mask from block `from` on.
u32 run_of_ones(u32 mask, u32 from)
{
    if (from >= CACHE_LINE_BLOCKS)
        return 0;
    const u32 shifted = mask << from;
    return shifted == ALL_BLOCKS ? CACHE_LINE_BLOCKS - from : static_cast<u32>(__builtin_clz(~shifted));
}

u32 first_block_of(u32 mask)
{
    return mask == 0 ? CACHE_LINE_BLOCKS : static_cast<u32>(__builtin_clz(mask));
}

u32 runs_of(u32 mask)
{
    // A run starts at every block that is set while the one before it is not.
    return static_cast<u32>(__builtin_popcount(mask & ~(mask >> 1)));
}

void pull_elevator_back(const cache_table_entry& entry)
{
    if (entry.volume >= CACHE_VOLUMES || entry.tag == 0)
        return;
    u64& position = dirtyQlastTag[entry.volume];
    position = min(position, entry.tag - 1);
}

// The record keeps only blocks that are still dirty: cleaning takes blocks out, and never puts any in.
void record_cleaned(u32 line)
{
    // A line left without dirty blocks records none, whatever its record held.
    const u32 dirty = line_entry(line).D_bits;
    write_status_mask(line, dirty == 0 ? 0 : read_status_mask(line) & dirty);
}

} // namespace

bool find_dirty_block(u32 line, u32& first, u32& count, bool /*parity*/, bool extend_front)
{
    cache_table_entry& entry = line_entry(line);
    u32 dirty = entry.D_bits;
    const u32 valid = entry.V_bits;
    if (dirty == 0) {
        UART_Print("Attempting to flush a clean line?! idx=0x%X usg=0x%X dbits=0x%X\n", line, usage_of(line), dirty);
        LOCKUP(LU_REQ_INVALID_INTERNAL);
    }
    if (dirty == ALL_BLOCKS) {
        first = 0;
        count = CACHE_LINE_BLOCKS;
        return false;
    }
    u32 start = first_block_of(dirty);
    if (extend_front && start > 0 && (valid & block_mask(0, start)) == block_mask(0, start) && entry.I_bits == 0) {
        dirty |= block_mask(0, start);
        entry.D_bits = dirty;
        start = 0;
    }
    first = start;
    count = run_of_ones(dirty, start);
    if ((dirty & ~block_mask(start, count)) == 0)
        return false;
    if (entry.I_bits != 0)
        return false;
    if (valid == ALL_BLOCKS) {
        entry.D_bits = ALL_BLOCKS;
        first = 0;
        count = CACHE_LINE_BLOCKS;
        return false;
    }
    if (runs_of(valid) < runs_of(dirty)) {
        entry.D_bits = valid;
        dirty = valid;
        first = first_block_of(valid);
        count = run_of_ones(valid, first);
        if (runs_of(valid) == 1)
            return false;
    }
    if (entry.flags & F_Rd_Err) {
        first = first_block_of(dirty);
        count = run_of_ones(dirty, first);
        return false;
    }
    return true;
}

bool set_blocks_clean(u32 line, u32 blocks)
{
    cache_table_entry& entry = line_entry(line);
    u8& usage = usage_of(line);
    entry.D_bits &= ~blocks;
    if (entry.D_bits == 0) {
        if (usage & Stuck_)
            cache.lines_perm_locked--;
        return_to_available(line);
        usage &= ~(F_Lock | Dirty_ | Stuck_);
        return true;
    }
    usage &= ~F_Lock;
    DirtyQAdd(line);
    if (entry.flags & Priority)
        DirtyQPrioritize(line);
    else if (someone_waits_for_write_space() && entry.ND_bits == 0 &&
             !(more_cache_cfg_flags() & MCCF_NO_PULL_BACK_ON_PARTIAL_CLEAN))
        pull_elevator_back(entry);
    return false;
}

void reset_flush_errors()
{
    if (!cache.tables_allocated || cache.bkgnd_using_cache_ram)
        return;
    const section_guard guard;
    for (u32 line = 0; line < cache.num_real_cache_lines && cache.lines_perm_locked != 0; line++) {
        u8& usage = usage_of(line);
        if (!(usage & Stuck_))
            continue;
        usage &= ~Stuck_;
        usage |= Dirty_;
        if (line_entry(line).D_bits != 0)
            DirtyQAdd(line);
        cache.lines_perm_locked--;
    }
    cache.force_write_through &= ~WRITE_THROUGH_STUCK_LINES;
}

void check_flush_prioritization_needed(logical_request& flush)
{
    const section_guard guard;
    u32 line = flush.cache.cache_first_line;
    for (u32 i = 0; i < flush.cache.cache_line_count && line != NO_LINE && line < cache.total_cache_lines; i++) {
        if (line_entry(line).flags & Priority) {
            flush.request_type |= REQ_PROMOTED;
            return;
        }
        line = line_entry(line).seq_next;
    }
}

namespace {

// One reset of the failed lines for each request: one that has already waited for a flush and finds a line stuck
// again would otherwise wait, be run again and reset, for as long as the flush keeps failing. True when the line is
// stuck and the request's reset is used up.
bool stuck_again(u32 line, bool& reset_used)
{
    if (!(usage_of(line) & Stuck_))
        return false;
    if (reset_used)
        return true;
    reset_used = true;
    reset_flush_errors();
    return false;
}

} // namespace

u8 flush_dirty_blocks(logical_request& request, bool invalidate, bool wait)
{
    bool reset_used = (request.cache_retry_reasons & waiter_bit(WAIT_FLUSH)) != 0;
    const section_guard guard;
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (!is_real_line(line))
            continue;
        const u32 mask = request_mask_in_line(request, position);
        cache_table_entry& entry = line_entry(line);
        if (stuck_again(line, reset_used))
            return FLUSH_STUCK;
        while (usage_of(line) & DMA_Wr) {
            if (!wait) {
                request.cache.cache_blocking_line = line;
                return FLUSH_HOST_TRANSFER;
            }
            cache_inline_wait(WAIT_HOST_WRITE, line);
        }
        if (usage_of(line) & (Dirty_ | Stuck_)) {
            while (mask & entry.D_bits || entry.flags & FRd_Pend) {
                if (!wait) {
                    request.cache.cache_blocking_line = line;
                    return FLUSH_MUST_WAIT;
                }
                if (stuck_again(line, reset_used))
                    return FLUSH_STUCK;
                if (usage_of(line) & F_Lock) {
                    entry.flags |= Priority;
                    prioritize_cache_physicals(request);
                } else {
                    DirtyQPrioritize(line);
                }
                cache_inline_wait(WAIT_FLUSH, line);
                if (stuck_again(line, reset_used))
                    return FLUSH_STUCK;
            }
            if (invalidate)
                entry.V_bits &= ~mask;
        } else if (invalidate) {
            entry.V_bits = mask == ALL_BLOCKS ? 0 : entry.V_bits & ~mask;
        }
        if (invalidate && entry.V_bits == 0)
            move_line_to_new_set(line, NO_SET);
    }
    return FLUSH_DONE;
}

// ---- Building a flush request ----

namespace {

struct flush_build {
    logical_request& request;
    u32 first_line;
    u8 volume;
    cache_unit_info& unit;
    const unit_config& layout;
    u32 t;                 // lines of the flush unit before the first line
    bool skipped_counts;   // whether the first line's FSkipped counts for the postponement
    bool read = false;     // a flush read of the first line alone
    u32 first_block = 0;   // of the first line
    u32 blocks = 0;        // in all
    u32 lines = 0;         // in flush_line_list
    u32 pending_clean = 0; // clean fill lines at the end of the list
};

bool busy(u32 line)
{
    return (usage_of(line) & USAGE_BUSY) != 0;
}

// The first line of the flush unit, when the flush may start there.
void align_to_flush_unit(flush_build& build)
{
    const cache_table_entry& entry = line_entry(build.first_line);
    const u64 tag = entry.tag;
    const u32 strip = build.layout.distribution_factor;
    if (build.unit.parity_volume)
        build.t = static_cast<u32>(tag % max(build.unit.stripe_lines, 1U));
    else
        build.t = strip >= LARGE_STRIP ? static_cast<u32>(tag & build.unit.strip_line_mask) : 0;
    const u64 unit_first_tag = tag - build.t;
    const bool priority = cache.priority_flush != 0;
    build.skipped_counts = priority || !(more_cache_cfg_flags() & MCCF_STRIPE_LOCKED_IS_BUSY) ||
                           stripe_locked_internal(unit_first_tag << CACHE_LINE_SHIFT, CACHE_LINE_BLOCKS, build.volume,
                                                  build.layout) == nullptr;
    if (build.t == 0)
        return;
    const u32 head = find_line(build.volume, unit_first_tag);
    if (head != NO_LINE && is_real_line(head) && usage_of(head) & Dirty_ && !busy(head)) {
        build.first_line = head;
        build.t = 0;
    }
}

// The piece of the first line. False when the line first needs a flush read.
bool choose_first_piece(flush_build& build)
{
    cache_table_entry& entry = line_entry(build.first_line);
    const u32 more = more_cache_cfg_flags();
    u32 count = 0;
    bool wants_read = false;
    if (entry.D_bits == ALL_BLOCKS) {
        build.first_block = 0;
        count = CACHE_LINE_BLOCKS;
    } else if (entry.V_bits == ALL_BLOCKS && !(more & MCCF_NO_WIDENING)) {
        entry.D_bits = ALL_BLOCKS;
        build.first_block = 0;
        count = CACHE_LINE_BLOCKS;
    } else {
        wants_read = find_dirty_block(build.first_line, build.first_block, count, build.unit.parity_volume,
                                      build.unit.parity_volume && entry.rewrite_mark);
    }
    build.read = wants_read && read_unlocked(IoPathVars.active_write_thru_count) == 0 && !(more & MCCF_NO_FLUSH_READS);
    build.blocks = count;
    cache.flush_line_list[0] = build.first_line;
    build.lines = 1;
    cache.priority_flush |= (entry.flags & Priority) != 0;
    return !build.read;
}

u32 next_line_of(u32 previous)
{
    cache_table_entry& before = line_entry(previous);
    const u64 tag = before.tag + 1;
    const u32 chained = before.seq_next;
    if (chained != NO_LINE && is_real_line(chained) && line_entry(chained).tag == tag &&
        line_entry(chained).volume == before.volume)
        return chained;
    const u32 found = find_line(before.volume, tag);
    if (found == NO_LINE || !is_real_line(found))
        return NO_LINE;
    before.seq_next = found;
    line_entry(found).seq_prev = previous;
    return found;
}

void make_clean_line_dirty(u32 line)
{
    cache_table_entry& entry = line_entry(line);
    entry.D_bits = ALL_BLOCKS;
    entry.rewrite_mark = 1;
    usage_of(line) |= Dirty_;
    take_from_available(line);
    DirtyQAddSimple(line);
    write_status_tag(line);
    write_status_mask(line, ALL_BLOCKS); // a clean fill line is fully valid: all its data is in the line
}

void make_pending_dirty(flush_build& build)
{
    for (u32 i = build.lines - build.pending_clean; i < build.lines; i++)
        make_clean_line_dirty(cache.flush_line_list[i]);
    build.pending_clean = 0;
}

void gather(flush_build& build)
{
    const u32 limit = max(build.unit.stripe_lines, 1U) > build.t ? max(build.unit.stripe_lines, 1U) - build.t : 1;
    const u32 more = more_cache_cfg_flags();
    const u32 strip = build.layout.distribution_factor;
    u32 previous = build.first_line;
    while (build.lines < limit) {
        const u32 line = next_line_of(previous);
        if (line == NO_LINE)
            break;
        cache_table_entry& entry = line_entry(line);
        const u8 usage = usage_of(line);
        const bool clean_fill = (usage & USAGE_NOT_CLEAN_IDLE) == 0 && entry.V_bits == ALL_BLOCKS &&
                                is_write_line(line) && !(more & MCCF_NO_WIDENING) &&
                                read_unlocked(IoPathVars.active_write_thru_count) == 0 &&
                                (build.unit.parity_volume || (entry.tag & build.unit.strip_line_mask) != 0);
        if (clean_fill) {
            cache.flush_line_list[build.lines++] = line;
            build.pending_clean++;
            build.blocks += CACHE_LINE_BLOCKS;
            previous = line;
            continue;
        }
        if (!(usage & (Dirty_ | Stuck_)) || busy(line))
            break;
        u32 first = 0, count = CACHE_LINE_BLOCKS;
        bool wants_read = false;
        if (entry.D_bits != ALL_BLOCKS && entry.V_bits == ALL_BLOCKS && !(more & MCCF_NO_WIDENING)) {
            entry.D_bits = ALL_BLOCKS;
        } else if (entry.D_bits != ALL_BLOCKS) {
            wants_read = find_dirty_block(line, first, count, build.unit.parity_volume, true);
        }
        if (first != 0)
            break;
        if (build.unit.parity_volume && more & MCCF_STOP_AT_FULL_STRIP && wants_read && build.blocks == strip &&
            count < CACHE_LINE_BLOCKS)
            break;
        if (usage & Stuck_) {
            usage_of(line) = static_cast<u8>((usage & ~Stuck_) | Dirty_);
            cache.lines_perm_locked--;
            DirtyQAddSimple(line);
        }
        if (build.pending_clean != 0)
            make_pending_dirty(build);
        cache.flush_line_list[build.lines++] = line;
        build.blocks += count;
        cache.priority_flush |= (entry.flags & Priority) != 0;
        previous = line;
        if (count < CACHE_LINE_BLOCKS)
            break;
    }
}

bool postponed(const flush_build& build)
{
    const cache_unit_info& unit = build.unit;
    if (unit.seq_w_trend <= 408 || cache.available_write_lines <= 63)
        return false;
    const u32 h = unit.seq_w_trend > 614 || cache.available_write_lines > 1024 ? unit.stripe_lines
                                                                               : 2 * cache.available_write_lines;
    const u32 full_stripe = build.layout.blocks_per_row * max<u32>(build.layout.num_parity_groups, 1);
    if (build.blocks >= h || build.blocks >= full_stripe || build.read || cache.priority_flush)
        return false;
    for (u32 i = 0; i < build.lines; i++) {
        const u32 line = cache.flush_line_list[i];
        const bool counts = i != 0 || build.skipped_counts;
        if (!(line_entry(line).flags & FSkipped) || !counts)
            return true;
    }
    return false;
}

// The list of a flush read: the invalid runs of the line from the first invalid block on, the valid runs between
// them thrown away.
void build_flush_read_list(logical_request& request, u32 line)
{
    const cache_table_entry& entry = line_entry(line);
    const u32 valid = entry.V_bits;
    const u32 start = first_block_of(~valid);
    const bus_address base = cache_mem_start_address + u64{line} * CACHE_LINE_BYTES;
    u32 entries = 0;
    u32 end = start;
    for (u32 block = start; block < CACHE_LINE_BLOCKS && entries < MOST_FLUSH_READ_ENTRIES;) {
        const bool invalid = (valid & block_mask(block, 1)) == 0;
        const u32 run = run_of_ones(invalid ? ~valid : valid, block);
        if (invalid) {
            request.simple_array[entries++] = {base + u64{block} * SECTOR_SIZE, run * SECTOR_SIZE, 0};
            end = block + run;
        } else if (block + run < CACHE_LINE_BLOCKS && entries + 1 < MOST_FLUSH_READ_ENTRIES) {
            request.simple_array[entries++] = {SG_BIT_BUCKET, run * SECTOR_SIZE, 0};
        } else {
            break;
        }
        block += run;
    }
    request.sg = request.simple_array;
    request.sg_count = entries;
    request.block = (entry.tag << CACHE_LINE_SHIFT) + start;
    request.block_count = end - start;
    request.cache.cache_block_offset = static_cast<u8>(start);
}

bool partial_write_allowed(const flush_build& build)
{
    const u8 ft = build.layout.ft_mode;
    if (!build.unit.parity_volume || (ft != FT_RAID5 && ft != FT_RAID4 && ft != FT_RAID6))
        return false;
    const u8 ccf = cache_cfg_flags();
    return ccf & CCF_PARTIAL_WRITE_ALWAYS || (build.unit.disable_DPW <= 999 && !(ccf & CCF_NO_PARTIAL_WRITE_PARITY));
}

void lock_flush_lines(const flush_build& build)
{
    for (u32 i = 0; i < build.lines; i++) {
        const u32 line = cache.flush_line_list[i];
        cache_table_entry& entry = line_entry(line);
        usage_of(line) |= F_Lock;
        if (build.read)
            entry.flags = static_cast<u8>(NoNewWrt | FRd_Pend | (cache.priority_flush ? Priority : 0));
        else
            entry.flags = build.request.request_type & REQ_DIRECT_XOR ? u8{NoNewWrt} : u8{0};
        DirtyQRemove(line);
    }
}

// Inside the section. False when nothing was issued: the flush was postponed.
bool build_flush(logical_request& request, u32 line)
{
    const u8 volume = line_entry(line).volume;
    flush_build build{request, line, volume, cache.unit_info[volume], current_layout(volume), 0, true};
    align_to_flush_unit(build);
    const bool write = choose_first_piece(build);
    if (write && build.first_block + build.blocks == CACHE_LINE_BLOCKS)
        gather(build);

    const cache_table_entry& first = line_entry(build.first_line);
    request.command = build.read ? BMIC_READ : BMIC_WRITE;
    request.status = 0;
    request.retry_count = FLUSH_RETRIES;
    request.unit = volume;
    request.layout = &current_layout(volume);
    request.request_type = REQ_UNIT_COMMAND | REQ_CACHE_FLUSH | (cache.priority_flush ? REQ_PROMOTED : 0U);
    if (!build.read && partial_write_allowed(build))
        request.request_type |= REQ_DIRECT_XOR;
    request.cache.cache_tag = first.tag;
    request.cache.cache_set = first.set;
    request.cache.cache_first_line = build.first_line;
    request.cache.cache_block_offset = static_cast<u8>(build.first_block);
    request.block = (first.tag << CACHE_LINE_SHIFT) + build.first_block;

    const u32 gathered_limit = build.lines > 1 ? max(build.unit.stripe_lines, 1U) - build.t : 1;
    const u32 n = more_cache_cfg_flags() & MCCF_ADVANCE_BY_LINES_FLUSHED ? build.lines : gathered_limit;
    dirtyQlastTag[volume] = first.tag + n - 1;

    if (postponed(build)) {
        cache.abandoned_flush_count++;
        // Every gathered line, the clean ones written along too: the next attempt finds them all marked and flushes.
        for (u32 i = 0; i < build.lines; i++)
            line_entry(cache.flush_line_list[i]).flags |= FSkipped;
        cache.priority_flush = 0;
        return false;
    }
    if (build.pending_clean != 0) {
        if (build.unit.parity_volume && build.lines >= build.unit.stripe_lines / 2) {
            make_pending_dirty(build);
        } else {
            build.lines -= build.pending_clean;
            build.blocks -= build.pending_clean * CACHE_LINE_BLOCKS;
            build.pending_clean = 0;
        }
    }
    request.cache.cache_line_count = build.lines;
    request.block_count = build.blocks;
    for (u32 i = 0; i < build.lines && i < CACHE_LINES_PER_REQUEST; i++)
        request.cache.cache_lines[i] = cache.flush_line_list[i];
    lock_flush_lines(build);
    if (build.read) {
        build_flush_read_list(request, build.first_line);
        cache.flush_read_reqs_pending++;
    }
    cache.flush_write_reqs_pending++;
    build.unit.flush_reqs++;
    request.cache.cache_issue_time = HAL_API_Timer_ReadLPTimer();
    return true;
}

bool flush_idle()
{
    return cache.flush_hold || !DirtyQReady() || global_ris == nullptr || cache.wrong_configuration_signature;
}

} // namespace

void cache_hold_flush()
{
    cache.flush_hold = 1;
}

void cache_stop_flushing()
{
    cache.flush_hold = 1;
}

u32 cache_flush_requests_pending()
{
    return cache.flush_write_reqs_pending;
}

namespace {

// While the queue is empty: the backup power may go off, the request held for the next flush is let go, and parked
// flushes run again. Ends early for a writer that waits for a turn, and when the task is to stop or hold.
void wait_for_dirty_lines(logical_request*& held)
{
    while (DirtyQLength() == 0) {
        turn_batteries_off_if_cache_empty();
        if (held != nullptr) {
            free_logical_request(*held);
            held = nullptr;
        }
        if (cache_flush_retries_waiting())
            dispatch_flush_retries();
        if (cache.letting_flush_run)
            break;
        OS_sleep(1);
        if (thread_exit() || cache.flush_hold)
            break;
    }
}

// Builds the flush of the next line of the queue in the held request and issues it. True when one was issued.
bool issue_next_flush(logical_request*& held)
{
    if (held == nullptr)
        held = &alloc_logical_request();
    bool issued = false;
    {
        // The line that the queue hands out is taken in the same stay in the section: an invalidation between the
        // two would leave this task a line that is no longer dirty, nor anybody's.
        const section_guard guard;
        u8 priority = 0;
        const u32 line = DirtyQNext(priority);
        cache.priority_flush = priority;
        if (line != NO_LINE && !busy(line)) {
            if (!(usage_of(line) & Dirty_)) {
                UART_Print("DQNext clean line! cache_usage[0x%X]=0x%X, dirty_bits=0x%X\n", line, usage_of(line),
                           line_entry(line).D_bits);
                LOCKUP(LU_REQ_INVALID_INTERNAL);
            }
            issued = build_flush(*held, line);
        }
    }
    if (!issued)
        return false;
    logical_request& flush = *held;
    held = nullptr;
    // Out of the section, for a long list may have to wait for memory; the lines are F_Lock already.
    if (flush.command == BMIC_WRITE)
        fill_sg_structure(flush, cache.flush_line_list);
    execute_logical_request(flush);
    cache.priority_flush = 0;
    return true;
}

} // namespace

void Flush_Task()
{
    // A platform without a cache module never has a line to write back.
    if (!has_feature(fWriteCacheSupported)) {
        while (!thread_exit())
            OS_event_flags_get(OS_EVENT_CACHE_WAIT);
        return;
    }
    logical_request* held = nullptr;
    for (;;) {
        while (flush_idle()) {
            OS_sleep(IDLE_SLEEP_TICKS);
            if (thread_exit())
                return;
        }
        u32 passes = 0;
        for (;;) {
            if (thread_exit())
                return;
            if (cache.flush_hold)
                break;
            wait_for_dirty_lines(held);
            if (thread_exit())
                return;
            if (cache_flush_retries_waiting())
                dispatch_flush_retries();
            if (cache.flush_hold) {
                if (cache.letting_flush_run)
                    OS_event_flags_set(OS_EVENT_CACHE_RETRY);
                break;
            }
            const bool issued = issue_next_flush(held);
            passes = issued ? 1 : passes + 1;

            const bool quiet_first =
                !issued && passes == 2 && held != nullptr && DirtyQLength() != 0 && !cache.flush_hold;
            if (cache.letting_flush_run && !quiet_first)
                OS_event_flags_set(OS_EVENT_CACHE_RETRY);
            if (passes > FRUITLESS_PASSES_BEFORE_YIELD) {
                if (DirtyQLength() == 0)
                    break;
                OS_thread_relinquish();
            }
            if (passes >= FRUITLESS_PASSES_BEFORE_SLEEP) {
                cache.flush_sleep_count_total++;
                passes = 0;
                if (!cache.letting_flush_run)
                    OS_sleep(1);
            }
        }
    }
}

namespace {

// The first few failed flush writes are shown, unless their volume has failed anyway.
void show_flush_error(const logical_request& request, bool volume_failed)
{
    const u32 seen = cache.flush_fatal_error_count++;
    if (volume_failed || seen >= FLUSH_ERRORS_SHOWN)
        return;
    UART_Print("flush request failed, U%02u LBA=0x%llX count=0x%X st=0x%X\n", request.unit, request.block,
               request.block_count, request.status);
    if (seen + 1 == FLUSH_ERRORS_SHOWN)
        UART_Print("(not displaying additional flush errors)\n");
}

// A flush read has filled the line's gaps, or failed; its dirty data goes back on the queue either way.
void flush_read_ended(u32 line, u32 mask, u32 position, u8 volume, bool failed)
{
    cache_table_entry& entry = line_entry(line);
    u8& usage = usage_of(line);
    if (failed)
        entry.flags |= F_Rd_Err;
    else
        entry.V_bits |= mask;
    entry.flags &= ~(NoNewWrt | FRd_Pend);
    usage &= ~F_Lock;
    if (!(usage & Dirty_))
        return;
    DirtyQAdd(line);
    if (entry.flags & Priority)
        DirtyQPrioritize(line);
    else if (position == 0 && someone_waits_for_write_space() && entry.ND_bits == 0 &&
             (current_layout(volume).ft_mode == FT_RAID1 || more_cache_cfg_flags() & MCCF_PULL_BACK_AFTER_FLUSH_READ))
        pull_elevator_back(entry);
}

// The written blocks are clean, but those changed meanwhile; a failed write keeps the line Stuck_ with its dirty data.
// True when the line became clean.
bool flush_write_ended(u32 line, u32 mask, u8 volume, bool failed)
{
    cache_table_entry& entry = line_entry(line);
    u8& usage = usage_of(line);
    if (entry.ND_bits != 0)
        notify_new_dirt_cleared(volume, entry.tag << CACHE_LINE_SHIFT, CACHE_LINE_BLOCKS);
    if (failed) {
        if (!(usage & Stuck_))
            cache.lines_perm_locked++;
        usage = static_cast<u8>((usage | Stuck_) & ~(F_Lock | Dirty_));
        entry.ND_bits = 0;
        if (cache.lines_perm_locked > cache.num_write_cache_lines / 2)
            cache.force_write_through |= WRITE_THROUGH_STUCK_LINES;
        return false;
    }
    const bool became_clean = set_blocks_clean(line, mask & ~entry.ND_bits);
    entry.ND_bits = 0;
    record_cleaned(line);
    if (became_clean)
        entry.flags = 0;
    return became_clean;
}

} // namespace

void flush_request_complete(logical_request& request)
{
    const u8 volume = request.unit;
    cache_unit_info& unit = cache.unit_info[volume];
    const bool read = request.command == BMIC_READ;
    const u32 lines = max(request.cache.cache_line_count, 1U);
    const u32 per_line = (HAL_API_Timer_ReadLPTimer() - request.cache.cache_issue_time) / lines;
    const bool volume_failed = global_ris != nullptr && volume_state_unlocked(current_layout(volume)) == VOLUME_FAILED;
    if (!read && request.status >= REQUEST_FAILED)
        show_flush_error(request, volume_failed);
    const bool failed = check_cache_memory_error() || request.status >= REQUEST_FAILED;

    const section_guard guard;
    unit.acc_flush_lat = unit.acc_flush_lat * 31 / 32 + min(per_line, MOST_LATENCY_PER_LINE);
    signal_list wake;
    u32 line = request.cache.cache_first_line;
    for (u32 position = 0; position < request.cache.cache_line_count && line != NO_LINE; position++) {
        const cache_table_entry& entry = line_entry(line);
        const u32 mask = request_mask_in_line(request, position);
        bool became_clean = false;
        if (read)
            flush_read_ended(line, mask, position, volume, failed);
        else
            became_clean = flush_write_ended(line, mask, volume, failed);
        if (usage_of(line) == 0 && is_write_line(line) && cache.available_write_lines <= CLEAN_LINE_STACK_SIZE &&
            unit.seq_w_trend <= 818 && cache.clean_line_list_index < CLEAN_LINE_STACK_SIZE)
            cache.clean_line_list[cache.clean_line_list_index++] = line;
        if (entry.waiters[WAIT_FLUSH] != 0 ||
            (cache.task_wait_status & inline_wait_bit(WAIT_FLUSH) && cache.inline_wait_line == line))
            wake.add(line, SIGNAL_FLUSHED);
        if (became_clean && is_write_line(line) && someone_waits_for_write_space())
            wake.ask(SIGNAL_WRITE_SPACE);
        line = position + 1 < CACHE_LINES_PER_REQUEST ? request.cache.cache_lines[position + 1] : entry.seq_next;
    }
    if (cache.flush_write_reqs_pending != 0)
        cache.flush_write_reqs_pending--;
    if (read && cache.flush_read_reqs_pending != 0)
        cache.flush_read_reqs_pending--;
    if (unit.flush_reqs != 0)
        unit.flush_reqs--;
    wake.ask(SIGNAL_FLUSHED);
    wake.send();
}
