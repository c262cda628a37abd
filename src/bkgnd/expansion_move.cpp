// The expansion's step in the background task: the start of the head of the queue, and the move of one window, read
// from the old layout into the lent buffer and written from it to the new layout.
//
// The saved record always names the half of the window that is about to run, and the window is advanced in the
// record before it is let go: after a power loss a window is read again only while the old layout still holds it,
// and is written again from the buffer only while no host request can have written the new layout there. A window
// holds its stripe lock, and no request on the old layout that overlaps it is under way, while it moves.
#include "bkgnd/expansion.h"
#include "bkgnd/expansion_internal.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "cache/backup_power.h"
#include "cache/flash_backup.h"
#include "cache/records.h"
#include "cache/status_policy.h"
#include "core/internal_command.h"
#include "core/stripe_lock.h"
#include "encl/leds.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/dma.h"
#include "halapi/cache_memory.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/event.h"
#include "parse/parse_task.h"
#include "parse/remap.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "raid/raid_api.h"
#include "resource/hal_status.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "ris/unit_state.h"

namespace {

constexpr u32 MOST_WINDOWS_PER_CALL = 8192;
constexpr u32 SKIPS_BETWEEN_YIELDS = 2048;
constexpr u32 MOST_URES_PER_WINDOW = 8;
constexpr u32 MOST_TAIL_ZERO_BLOCKS = 2048;
constexpr u32 MARKING_BUFFER_SECTORS = 2;
constexpr u32 START_REFUSED_TICKS = 2;
// The window's reads and writes: the background task waits for each, and holds the window's lock itself.
constexpr u32 EXPANSION_REQUEST_TYPE = REQ_UNIT_COMMAND | REQ_WAKES_TASK | REQ_HOLDS_STRIPE_LOCK | REQ_EXPANSION_IO;
// The same request while it owns the window's stripe lock.
constexpr u32 WINDOW_OWNER_TYPE = REQ_WAKES_TASK | REQ_HOLDS_STRIPE_LOCK | REQ_EXPANSION_IO;
constexpr u8 PHASE_READ = 0;
constexpr u8 PHASE_WRITE = 1;

// Blocks of the current window that could not be read; each is made unreadable in the new layout once written.
u64 exp_ure_list[MOST_URES_PER_WINDOW];
u8 expand_ure_count;
u32 bkgnd_relinquish_counter;

// The expansion's own request, which owns each window's stripe lock and moves its data. It is taken from the pool at
// the first window and kept for the rest of the run, as the tasks keep theirs.
logical_request* expand_logical;

logical_request& expansion_request()
{
    if (expand_logical == nullptr)
        expand_logical = &alloc_logical_request();
    return *expand_logical;
}

unit_config& new_layout()
{
    return current_layout(xp.unit);
}

u64 as_mapped(u64 block)
{
    return block + x_old_logical->lba_offset;
}

// ---- The start ----

struct byte_span {
    u16 offset;
    u16 length;
};

#define LAYOUT_FIELD(field)                                                                                            \
    byte_span                                                                                                          \
    {                                                                                                                  \
        offsetof(unit_config, field), sizeof(unit_config::field)                                                       \
    }
// Fields that do not decide where a layout's data lies.
constexpr byte_span PLACEMENT_FREE[] = {
    LAYOUT_FIELD(unit_flags),
    LAYOUT_FIELD(unit_host_byte_b),
    LAYOUT_FIELD(bios_flags),
    LAYOUT_FIELD(media_exchange_map),
    LAYOUT_FIELD(unit_host_word),
    LAYOUT_FIELD(no_acc_yet_zones),
    LAYOUT_FIELD(no_write_yet_zones),
    LAYOUT_FIELD(logical_blocks),
    LAYOUT_FIELD(blocks_per_drive),
    LAYOUT_FIELD(dpt),
    {offsetof(unit_config, cv_ctl), offsetof(unit_config, unique_ID) - offsetof(unit_config, cv_ctl)},
    LAYOUT_FIELD(unit_host_byte_a),
};
// And for levels without parity.
constexpr byte_span PARITY_FREE[] = {
    LAYOUT_FIELD(drv_cnt_bow),       LAYOUT_FIELD(parity_dist_mode), LAYOUT_FIELD(parity_shift_factor),
    LAYOUT_FIELD(num_parity_groups), LAYOUT_FIELD(drives_per_group),
};
// And where each group has a single data drive.
constexpr byte_span STRIP_FREE[] = {LAYOUT_FIELD(distribution_factor), LAYOUT_FIELD(blocks_per_row)};
#undef LAYOUT_FIELD
static_assert(offsetof(unit_config, cv_ctl) == 0x218 && offsetof(unit_config, unique_ID) == 0x24C &&
              offsetof(unit_config, unit_host_byte_a) == 0x25E);

bool without_parity(const unit_config& layout)
{
    return layout.ft_mode == FT_RAID0 || layout.ft_mode == FT_RAID1 || layout.ft_mode == FT_N_WAY_MIRROR;
}

template <size_t N>
void take_spans(u8* copy, const u8* from, const byte_span (&spans)[N])
{
    for (const byte_span& span : spans)
        vmk_Memcpy(copy + span.offset, from + span.offset, span.length);
}

// Whether the old layout places every block where the new one does. Inside the section.
bool same_placement(const unit_config& before, const unit_config& now)
{
    auto* copy = mem_alloc_zeroed<unit_config>(MEM_LPRAM, MEM_NO_WAIT);
    if (copy == nullptr)
        return false;
    *copy = before;
    auto* bytes = reinterpret_cast<u8*>(copy);
    const auto* from = reinterpret_cast<const u8*>(&now);
    take_spans(bytes, from, PLACEMENT_FREE);
    copy->spare_status =
        static_cast<u8>((copy->spare_status & ~SPARE_AVAILABLE) | (now.spare_status & SPARE_AVAILABLE));
    if (without_parity(before) && without_parity(now)) {
        take_spans(bytes, from, PARITY_FREE);
        if (before.primary_drive_count == 1 && now.primary_drive_count == 1)
            take_spans(bytes, from, STRIP_FREE);
    }
    const bool same = vmk_Memcmp(copy, &now, sizeof(unit_config)) == 0;
    __mem_free(MEM_LPRAM, copy);
    return same;
}

void place_first_window(u32 window)
{
    const u64 total = xp.total_blocks;
    u64 start = 0;
    u64 length = window;
    if (total <= window) {
        xp.direction = EXPAND_UP;
        length = total;
    } else if (xp.direction == EXPAND_DOWN) {
        const u64 rest = total % window;
        length = rest == 0 ? window : rest;
        start = total - length;
    }
    xp.first_window_start = xp.window_start = start;
    xp.window_blocks = static_cast<u32>(length);
    xp.window_end = start + length - 1;
    xp.phase = PHASE_READ;
}

// Answers whether the head of the queue started; `nothing_to_move` when its layouts place the data alike.
bool start_expansion(bool& nothing_to_move)
{
    const u8 unit = expand_queue_head();
    if (!can_expand(unit))
        return false;

    section_guard guard;
    expand_update_cache_status();
    if (expand_disable_code != 0) {
        guard.leave();
        OS_sleep(START_REFUSED_TICKS);
        return false;
    }
    unit_config& before = pre_expansion_layout(unit);
    unit_config& now = current_layout(unit);
    const u32 window = expand_window_blocks(unit);
    xp.unit = unit;
    x_old_logical = &before;
    xp.iteration_block_count = window;
    xp.direction = unit_record(unit).expand_mode == EXPAND_UP ? EXPAND_UP : EXPAND_DOWN;
    xp.total_blocks = xp.blocks_left_to_expand = min(before.logical_blocks, now.logical_blocks);
    if (window == 0 || window == NO_COMMON_MULTIPLE || window > xp.buffer_size_in_blocks) {
        // No window of whole rows can be moved through the buffer.
        guard.leave();
        expand_fail_unit(unit, EXPAND_ABORT_BUFFER_LOST);
        return false;
    }

    if (same_placement(before, now)) {
        nothing_to_move = true;
        xp.blocks_left_to_expand = 0;
        if (CLZQ(before.logical_blocks) == CLZQ(now.logical_blocks)) {
            set_no_access_yet_zones(now, before.no_acc_yet_zones);
            set_no_write_yet_zones(now, before.no_write_yet_zones);
        } else {
            expand_update_nwy_zones(now, before);
        }
    }
    remove_unit_flags(now, UNIT_EXPANSION_SKIPPED_ZONES);
    place_first_window(window);

    IoPathVars.expand_running = true;
    global_ris->array_config.expand_stuff.expand_in_progress = 1;
    background_stripe_lock_unit = unit;
    if (check_fbwc_restore_brownout_state())
        expand_handle_fbwc_restore_brownout();
    else
        expand_save_progress();
    log_event(EVENT_UNIT_STATE_CHANGED, unit, VOLUME_NEEDS_EXPAND, VOLUME_EXPANDING, now.spare_status);
    save_ris();
    update_drive_leds(ALL_DRIVE_LEDS);
    return true;
}

// ---- The window's I/O ----

void prepare(logical_request& request, bool reading, u64 block, u32 count, u32 buffer_block)
{
    request.unit = xp.unit;
    request.command = reading ? BMIC_READ : BMIC_WRITE_TO_MEDIA;
    request.status = REQUEST_GOOD;
    request.retry_count = LOGICAL_RETRIES;
    request.request_type = EXPANSION_REQUEST_TYPE;
    request.wake_id = static_cast<u16>(current_task_id());
    request.block = block;
    request.block_count = count;
    request.sg = request.simple_array;
    request.sg_count = 1;
    request.sg[0] = {cache_mem_start_address + xp.buffer + u64{buffer_block} * SECTOR_SIZE, count * SECTOR_SIZE, 0};
}

// Issues the request and waits for it, again while the drives ask for it and retries remain. Its status.
u8 issue(logical_request& request, u8 command)
{
    for (;;) {
        request.command = command;
        execute_logical_request(request);
        suspend_until_complete();
        if (!(request.status & REQUEST_REISSUE) || request.retry_count == 0)
            return request.status;
        request.retry_count--;
        request.request_type |= REQ_RETRIED;
        request.status = REQUEST_RECOVERED;
    }
}

bool medium_error(u8 status)
{
    return request_failed(status) && (status & REQUEST_MEDIUM_ERROR) == REQUEST_MEDIUM_ERROR;
}

// The blocks of a read that met a medium error, one at a time: the unreadable ones are noted. False when the window
// cannot be moved.
bool read_block_by_block(logical_request& request, u64 first, u32 count, u32 buffer_block)
{
    for (u32 i = 0; i < count; i++) {
        prepare(request, true, first + i, 1, buffer_block + i);
        const u8 status = issue(request, BMIC_READ);
        if (!request_failed(status))
            continue;
        if (!medium_error(status))
            return false;
        UART_Print("Expansion encountered URE on U%02u LBA=0x%llX\n", xp.unit,
                   static_cast<unsigned long long>(first + i));
        if (expand_ure_count == MOST_URES_PER_WINDOW) {
            UART_Print("Aborting expansion due to too many URE's in a single sector (%u)\n", MOST_URES_PER_WINDOW);
            return false;
        }
        exp_ure_list[expand_ure_count++] = first + i;
    }
    return true;
}

// Each listed block is made unreadable where the new layout keeps it, so that it is never read back as data. A
// marking that fails is let be.
void mark_unreadable_blocks()
{
    const raid_operations& level = raid_api[new_layout().ft_mode];
    for (u32 i = 0; i < expand_ure_count && level.no_req_mapper != nullptr; i++) {
        drive_ranges* ranges = level.no_req_mapper(new_layout(), exp_ure_list[i], 1);
        if (ranges == nullptr)
            continue;
        logical_request& logical = alloc_logical_request();
        physical_request& request = alloc_physical_request();
        xrram_desc* desc = nullptr;
        u8* buffer = XRRAM_Alloc(MARKING_BUFFER_SECTORS, &desc, 1);
        for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
            if (ranges->count[drive] != 0)
                mark_bad_permanently(drive, ranges->start[drive], 0, 0, logical, request, buffer);
        }
        XRRAM_Free(desc);
        free_physical_request(request);
        free_logical_request(logical);
        __mem_free(MEM_LPRAM, ranges);
    }
    expand_ure_count = 0;
}

void synchronize_new_members()
{
    const unit_config& layout = new_layout();
    for (u8 member : members(layout))
        synchronize_drive_cache(layout.replacement_map[member], nullptr, 0, 0);
}

// One half of the window: all of it read into the buffer, or written from it. False when the expansion must fail.
bool run_phase(logical_request& request, bool reading)
{
    const u32 total = xp.window_blocks;
    u32 done = 0;
    while (done < total) {
        const u32 count = total - done;
        prepare(request, reading, xp.window_start + done, count, done);
        const u8 status = issue(request, reading ? BMIC_READ : BMIC_WRITE_TO_MEDIA);
        u32 finished = min(request.block_count, count);
        if (request_failed(status)) {
            if (!reading || !medium_error(status) || !read_block_by_block(request, xp.window_start + done, count, done))
                return false;
            finished = count;
        }
        if (finished == 0)
            return false;
        done += finished;
        if (!reading && expand_ure_count != 0)
            mark_unreadable_blocks();
    }
    return true;
}

// Moves the claimed window, from the half that the record names. False when the expansion must fail.
bool move_window(logical_request& request)
{
    if (xp.window_blocks > xp.buffer_size_in_blocks)
        return false;
    while (xp.phase <= PHASE_WRITE) {
        expand_save_progress();
        const bool reading = xp.phase == PHASE_READ;
        if (!run_phase(request, reading))
            return false;
        if (!reading && (global_ris->ctlr.drive_cfg_flags & DCF_DRIVE_CACHE_ON))
            synchronize_new_members();
        const section_guard guard;
        xp.phase++;
    }
    return true;
}

// ---- The window's place ----

void claim_window(logical_request& owner)
{
    const u8 unit = xp.unit;
    owner.unit = unit;
    owner.layout = x_old_logical;
    owner.request_type = WINDOW_OWNER_TYPE;
    const section_guard guard;
    while (expand_old_layout_request_overlaps(unit, xp.window_start, xp.window_blocks) ||
           stripe_locked_internal(as_mapped(xp.window_start), xp.window_blocks, unit, *x_old_logical) != nullptr) {
        const section_pause pause;
        OS_sleep(1);
    }
    lock_stripe_internal(as_mapped(xp.window_start), xp.window_blocks, unit, 1, owner);
}

// The record is saved before the window is let go: from then on the host may write the new layout there.
void advance_window(bool claimed)
{
    const section_guard guard;
    const u64 start = xp.window_start;
    const u32 blocks = xp.window_blocks;
    xp.phase = PHASE_READ;
    if (xp.direction == EXPAND_UP)
        xp.window_start += blocks;
    else if (xp.window_start != 0)
        xp.window_start -= xp.iteration_block_count;
    xp.blocks_left_to_expand -= min<u64>(blocks, xp.blocks_left_to_expand);
    xp.window_blocks = static_cast<u32>(min<u64>(xp.iteration_block_count, xp.blocks_left_to_expand));
    xp.window_end = xp.window_start + xp.window_blocks - 1;
    expand_save_progress();
    if (claimed)
        unlock_stripe(as_mapped(start), blocks, xp.unit, *x_old_logical);
}

bool zone_skipping_allowed()
{
    return (global_ris->ctlr.drive_cfg_flags & DCF_EXPANSION_SKIPS_NO_ZONES) == 0 &&
           no_write_yet_zones_unlocked(*x_old_logical) != 0 &&
           (read_unlocked(new_layout().cv_ctl) & CV_NO_ZONE_SKIPPING) == 0;
}

// Whether the window lies in zones that the host never touched, so that it holds no data; then the new layout is so
// marked, and must have its redundancy made anew.
bool skip_untouched_window()
{
    const unit_config& before = *x_old_logical;
    const u16 zones = map_lba_range_to_nwy_zones(before, xp.window_start, xp.window_blocks);
    const section_guard guard;
    const u16 untouched = (global_ris->ctlr.drive_cfg_flags & DCF_SKIP_UNWRITTEN_ZONES) ? before.no_write_yet_zones
                                                                                        : before.no_acc_yet_zones;
    if (zones == 0 || (untouched & zones) != zones)
        return false;
    add_unit_flags(new_layout(), UNIT_EXPANSION_SKIPPED_ZONES);
    surface_reinitialize(new_layout());
    return true;
}

// ---- The end ----

void zero_tail()
{
    const unit_config& now = new_layout();
    const u64 growth = now.logical_blocks - x_old_logical->logical_blocks;
    const u32 count = static_cast<u32>(min<u64>(growth, MOST_TAIL_ZERO_BLOCKS));
    const u32 chunk = min(count, xp.buffer_size_in_blocks);
    if (chunk == 0)
        return;
    hal_status fill = {.sequence_count = 1};
    HAL_API_DMA_PatternFill(DMA_WAIT | DMA_DESTINATION_IN_ADAPTER, 0, 0, cache_mem_start_address + xp.buffer,
                            chunk * SECTOR_SIZE, fill);
    if (fill.status != 0)
        return;

    logical_request& request = alloc_logical_request();
    const u8 unit = xp.unit;
    for (u64 block = now.logical_blocks - count; block < now.logical_blocks; block += chunk) {
        const u32 blocks = static_cast<u32>(min<u64>(chunk, now.logical_blocks - block));
        request.layout = x_old_logical;
        {
            const section_guard guard;
            while (stripe_locked_internal(as_mapped(block), blocks, unit, *x_old_logical) != nullptr) {
                const section_pause pause;
                OS_sleep(1);
            }
            lock_stripe_internal(as_mapped(block), blocks, unit, 1, request);
        }
        prepare(request, false, block, blocks, 0);
        const u8 status = issue(request, BMIC_WRITE_TO_MEDIA);
        {
            const section_guard guard;
            unlock_stripe(as_mapped(block), blocks, unit, *x_old_logical);
        }
        if (request_failed(status))
            break;
    }
    free_logical_request(request);
}

void after_the_end(u8 unit)
{
    const section_guard guard;
    if (global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION)
        activate_spare_needed(unit);
    if (!IoPathVars.expand_needed)
        rebuild_needed = true;
}

void finish_failed()
{
    const u8 unit = xp.unit;
    expand_fail_unit(unit, EXPAND_ABORT_FAILED);
    after_the_end(unit);
}

void finish_successfully(bool moved_data)
{
    const u8 unit = xp.unit;
    unit_config& now = new_layout();
    const unit_config& before = *x_old_logical;
    if (moved_data && now.logical_blocks <= before.logical_blocks &&
        !(unit_flags_unlocked(now) & UNIT_EXPANSION_SKIPPED_ZONES)) {
        const section_guard guard;
        add_surface_flags(now, SURFACE_INIT_COMPLETE);
    }
    if (now.logical_blocks > before.logical_blocks && xp.buffer_size_in_blocks != 0)
        zero_tail();
    {
        const section_guard guard;
        update_logical_unit_state(unit);
        expand_abort(unit, EXPAND_COMPLETED);
    }
    after_the_end(unit);
}

// ---- A step ----

// While a window moves, the lent buffer holds data that no drive holds in full: the backup power must keep it. Memory
// lent before the backup units were charged, or taken back at a restart before they recharged, was lent without it.
void keep_buffer_backed()
{
    if (memory_module != MEMORY_MODULE_BACKED || !cache_ram_allocated_for_expand || !batteries_charged())
        return;
    const section_guard guard;
    if (batteries_enabled)
        HAL_API_Batt_Set(1);
    else
        turn_batteries_on();
}

void step(bool nothing_to_move)
{
    if (check_fbwc_restore_brownout_state())
        expand_handle_fbwc_restore_brownout();
    keep_buffer_backed();
    if (volume_state_unlocked(new_layout()) == VOLUME_FAILED)
        return finish_failed();
    if (nothing_to_move || xp.blocks_left_to_expand == 0)
        return finish_successfully(!nothing_to_move);

    const bool may_skip = zone_skipping_allowed();
    bool failed = false;
    for (u32 windows = 0; windows < MOST_WINDOWS_PER_CALL && xp.blocks_left_to_expand != 0; windows++) {
        if (may_skip && skip_untouched_window()) {
            if (++bkgnd_relinquish_counter % SKIPS_BETWEEN_YIELDS == 0)
                OS_thread_relinquish();
            advance_window(false);
            continue;
        }
        logical_request& request = expansion_request();
        claim_window(request);
        failed = xp.phase <= PHASE_WRITE && !move_window(request);
        expand_ure_count = 0;
        advance_window(true);
        break;
    }

    if (failed)
        return finish_failed();
    if (xp.blocks_left_to_expand == 0)
        return finish_successfully(true);
    expand_save_progress();
}

} // namespace

void expand()
{
    if (global_ris == nullptr)
        return;
    bool nothing_to_move = false;
    if (!IoPathVars.expand_running) {
        if (!IoPathVars.expand_needed || expand_queue_count() == 0 || !start_expansion(nothing_to_move))
            return;
    }
    step(nothing_to_move);
}
