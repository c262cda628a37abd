// The expansion's queue and its end, the progress record in the cache module and its restart, the buffer borrowed from
// the write-back cache, and the routing of host requests to the layout that holds their blocks.
//
// All of the shared state (the queue, the window in `xp`, the list of requests on the old layout, the flags) changes
// inside the firmware-wide section. The record read back at a restart comes from memory that a power loss may have
// left in any state: it is used only when it is sealed, names the head of the queue, and describes a window that the
// lent buffer holds.
#include "bkgnd/expansion.h"

#include "bkgnd/expansion_internal.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "cache/backup_power.h"
#include "cache/cache_setup.h"
#include "cache/flash_backup.h"
#include "cache/module.h"
#include "cache/records.h"
#include "cache/restart.h"
#include "cache/status_policy.h"
#include "core/host_copy.h"
#include "encl/leds.h"
#include "hal_norvik/battery.h"
#include "halapi/cache_memory.h"
#include "halapi/ecc.h"
#include "log/lockup.h"
#include "os/clock.h"
#include "os/section.h"
#include "parse/event.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "resource/io_path.h"
#include "ris/offload.h"
#include "ris/print.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "wire/bmic_config.h"

#include <bit>

// Units enter through expand_queue, and expand_abort takes them out, whether they completed or
// failed. In between, expand_update_cache_status works out why the head may not start, and borrows
// or returns the buffer. While a window moves, logical_request_to_logical_data compares host
// requests with the window in `xp`; those sent to the old layout stay listed until
// expand_dequeue_req_for_old_cfg, and the mover waits for the ones that overlap its window. After
// a restart, expand_read_progress must fill `xp` before finish_expand decides whether the head
// resumes or fails.
expand_progress xp;
u8 expand_disable_code;
bool cache_ram_allocated_for_expand;
unlocked<bool> host_waiting_on_expanding_stripe;
u32 expand_drive_info;
unit_config* x_old_logical;

namespace {

constexpr u32 PROGRESS_WORDS = sizeof(expand_progress) / sizeof(u32);
// The second copy starts right where the first ends, so the assertion on the copy size below is
// what keeps the two from overlapping.
constexpr u32 PROGRESS_COPIES[] = {
    offsetof(cache_metadata_area, expand_progress),
    offsetof(cache_metadata_area, expand_progress) + EXPAND_PROGRESS_COPY_SIZE,
};
static_assert(EXPAND_PROGRESS_COPY_SIZE == sizeof(expand_progress));

// Host requests routed to a pre-expansion layout and not yet completed, newest first.
logical_request* logicals_using_old_cfg_expand;

ris_expansion_queue& queue()
{
    return global_ris->array_config.expand_stuff;
}

bool module_fitted()
{
    return memory_module == MEMORY_MODULE_BACKED;
}

// The sum wraps at 32 bits. Saving and checking both use it, so a sealed record adds up to
// EXPAND_PROGRESS_SUM with its checksum word included.
u32 progress_sum(const expand_progress& record)
{
    u32 words[PROGRESS_WORDS];
    vmk_Memcpy(words, &record, sizeof(words));
    u32 sum = 0;
    for (u32 word : words)
        sum += word;
    return sum;
}

u32 row_blocks(const unit_config& layout)
{
    // Gives 0 when either factor is 0. That 0 travels through expand_window_blocks, and both the
    // start of an expansion and the check of a restored record refuse it.
    return u32{layout.num_parity_groups} * layout.blocks_per_row;
}

// ---- The list of requests on the old layout ----

void link_old_layout_request(logical_request& request)
{
    // The request must not be listed already, because its links are overwritten here. The caller
    // holds the section.
    request.request_type |= REQ_OLD_LAYOUT;
    request.prev_old_layout = nullptr;
    request.next_old_layout = logicals_using_old_cfg_expand;
    if (logicals_using_old_cfg_expand != nullptr)
        logicals_using_old_cfg_expand->prev_old_layout = &request;
    logicals_using_old_cfg_expand = &request;
}

void unlink_old_layout_request(logical_request& request)
{
    // A request without a predecessor moves the list's head only if it is the head. Clearing
    // REQ_OLD_LAYOUT at the end makes a later expand_dequeue_req_for_old_cfg do nothing.
    if (request.prev_old_layout != nullptr)
        request.prev_old_layout->next_old_layout = request.next_old_layout;
    else if (logicals_using_old_cfg_expand == &request)
        logicals_using_old_cfg_expand = request.next_old_layout;
    if (request.next_old_layout != nullptr)
        request.next_old_layout->prev_old_layout = request.prev_old_layout;
    request.next_old_layout = nullptr;
    request.prev_old_layout = nullptr;
    request.request_type &= ~REQ_OLD_LAYOUT;
}

u64 last_block_of(const logical_request& request)
{
    // A request of no blocks counts as one block, so the result does not fall below the first
    // block or wrap at block 0. Block 100 with 8 blocks gives 107.
    return request.block + (request.block_count == 0 ? 0 : request.block_count - 1);
}

// ---- The end of an expansion ----

// Units that waited for the ones they overlap may come back.
void release_waiting_units()
{
    bool changed = false;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        if (!unit_in_use(unit) || overlaps_expanding_volumes(unit))
            continue;
        unit_config& layout = current_layout(unit);
        const u8 before = layout.volume_state;
        if (before == VOLUME_NOT_AVAILABLE) {
            update_logical_unit_state(unit);
        } else if (before == VOLUME_RPI_PENDING) {
            // A unit pending RPI is first set to not available, so that its state is worked out
            // from there before RPI_handle_unit_request takes it up.
            set_volume_state(layout, VOLUME_NOT_AVAILABLE);
            update_logical_unit_state(unit);
            RPI_handle_unit_request(unit);
        } else {
            continue;
        }
        // The configuration is saved once after the loop, and only if some unit ended in a state
        // other than the one it began with.
        changed = changed || layout.volume_state != before;
    }
    if (changed)
        save_ris();
}

// False when the unit was not queued.
bool remove_from_queue(u8 unit, bool& was_head)
{
    ris_expansion_queue& q = queue();
    const u32 length = expand_queue_count();
    u32 place = 0;
    while (place < length && q.expand_queue_units[place] != unit)
        place++;
    if (place == length)
        return false;
    was_head = place == 0;
    // Closes the gap and keeps the order. Removing 2 from 5, 2, 7 first gives 5, 7, 7; clearing
    // the last slot and shortening the length then leaves 5, 7.
    for (; place + 1 < length; place++)
        q.expand_queue_units[place] = q.expand_queue_units[place + 1];
    q.expand_queue_units[length - 1] = 0;
    q.expand_queue_length = static_cast<u8>(length - 1);
    return true;
}

// ---- The buffer ----

u32 largest_queued_window()
{
    u32 largest = 0;
    const u32 length = expand_queue_count();
    for (u32 place = 0; place < length; place++) {
        const u8 unit = queue().expand_queue_units[place];
        if (unit < MAX_UNITS)
            largest = max(largest, expand_window_blocks(unit));
    }
    return largest;
}

// Borrows the buffer for the largest window of all queued units, and keeps what was really lent.
void borrow_buffer(u32 blocks)
{
    // A loan that is too small is handed back before a larger one is asked for. With no loan, the
    // call only clears the lent flag.
    if (xp.buffer_size_in_blocks < blocks)
        expand_deallocate_ram();
    if (!module_fitted() && !IoPathVars.expand_running)
        return;
    u32 lent = 0;
    const u32 offset = allocate_cache_ram(blocks, lent);
    if (offset != EXPAND_NO_BUFFER) {
        cache_ram_allocated_for_expand = true;
        xp.buffer = offset;
        // Less may be lent than was asked, so the caller must compare this size with the window it
        // needs.
        xp.buffer_size_in_blocks = min(blocks, lent);
    } else {
        xp.buffer_size_in_blocks = 0;
    }
    // Saved after a refusal too, so that the stored record shows a size of 0 and a restart does
    // not count on a buffer.
    expand_save_progress();
}

// The stored code counts only while its flag says that one is stored; otherwise whatever the field
// holds is ignored.
bool stored_code_forbids(const ris_controller& ctlr)
{
    if (!(ctlr.cache_status_flags & RIS_CACHE_DISABLE_CODE_STORED))
        return false;
    const u8 code = ctlr.cache_disable_code;
    return code == CACHE_OFF_BATTERY_REMOVED || code == CACHE_OFF_TOO_FEW_BATTERIES ||
           code == CACHE_OFF_FBWC_TOO_FEW_CAPACITORS;
}

u8 backup_power_rules(u8 code, u32 length)
{
    // With a backed module, missing charge is added to the other reasons. Without one, the backup
    // state replaces them, and is looked at in one way during a run and in another before it.
    if (module_fitted())
        return batteries_charged() ? code : static_cast<u8>(code | EXPAND_DISABLE_NOT_CHARGED);
    if (IoPathVars.expand_running) {
        // A restore of kind 1, held, with the flash gone.
        if (fbwcflsh_brnout_restore == FBWC_RESTORE_FROM_FLASH && fbwc_flash_data.supercap_present == 0)
            return EXPAND_DISABLE_BACKUP_STATE;
    } else if (length != 0 && !(code & EXPAND_DISABLE_NOTHING_QUEUED)) {
        update_cache_status();
        if (stored_code_forbids(global_ris->ctlr) || battery_count == 0)
            return EXPAND_DISABLE_BACKUP_STATE;
    }
    return code;
}

// ---- The restart ----

bool signature_matches()
{
    // A record can be sealed correctly and still belong to another configuration; the signature
    // ties its block numbers to the layouts that are stored now.
    return xp.config_signature == global_ris->array_config.configuration_signature;
}

void resume(u8 unit)
{
    IoPathVars.expand_needed = true;
    background_stripe_lock_unit = unit;
    // The record holds no pointers, so the old layout is found again from the unit number.
    x_old_logical = &pre_expansion_layout(unit);
    IoPathVars.expand_running = xp.running_copy != 0;
}

} // namespace

// ---- Arithmetic ----

u32 CLZQ(u64 x)
{
    // Two sizes with equal results lie between the same powers of two: 1000 and 1023 both give 54.
    // The start of an expansion uses this to tell whether zone marks can be copied as they are.
    return static_cast<u32>(std::countl_zero(x));
}

u32 least_common_multiple(u32 a, u32 b)
{
    if (a == b)
        return a;
    // Tested before the remainder below, which would otherwise divide by zero.
    if (b == 0)
        return NO_COMMON_MULTIPLE;
    if (b == 1 || a % b == 0)
        return a;
    // Steps through the multiples of `a`: for 12 and 8, 12 leaves a remainder of 4, and 24 leaves
    // none, so 24 is returned.
    u32 multiple = a;
    for (u32 k = 2; k <= b; k++) {
        multiple += a;
        if (multiple % b == 0)
            break;
    }
    return multiple;
}

// ---- Shared by the expansion's files ----

u32 expand_queue_count()
{
    // The length comes from stored metadata; the bound keeps loops over the queue inside its array
    // even if that byte is too large.
    return min<u32>(queue().expand_queue_length, MAX_UNITS);
}

u8 expand_queue_head()
{
    return queue().expand_queue_units[0];
}

u32 expand_window_blocks(u8 unit)
{
    const unit_config& now = current_layout(unit);
    const unit_config& before = pre_expansion_layout(unit);
    const u32 rn = row_blocks(now);
    // With equal distribution factors, one row of the new layout is enough. Otherwise the window
    // must end on a row boundary in both: rows of 384 and 512 blocks give 1536.
    if (now.distribution_factor == before.distribution_factor)
        return rn;
    return least_common_multiple(rn, row_blocks(before));
}

void expand_save_progress()
{
    const section_guard guard;
    xp.running_copy = IoPathVars.expand_running ? 1 : 0;
    if (global_ris != nullptr) {
        xp.config_signature = global_ris->array_config.configuration_signature;
        xp.config_update_count = global_ris->array_config.update_count;
    }
    // The old checksum must be zeroed first or it would enter its own sum. If the other words add
    // up to 0x12345000, the new checksum is 0x678.
    xp.checksum = 0;
    xp.checksum = EXPAND_PROGRESS_SUM - progress_sum(xp);
    if (!module_fitted())
        return;
    // The copies are written one after the other, so a power loss during the first write leaves
    // the previous record whole in the second.
    for (u32 offset : PROGRESS_COPIES)
        local_cache_move(offset, &xp, PROGRESS_WORDS, CACHE_MOVE_INTO_CACHE);
}

bool expand_record_fits(u8 unit)
{
    // The unit and direction are checked first, before the record's other fields are compared with
    // what the layouts yield.
    if (xp.unit >= MAX_UNITS || xp.unit != unit || (xp.direction != EXPAND_UP && xp.direction != EXPAND_DOWN))
        return false;
    const unit_config& now = current_layout(unit);
    const unit_config& before = pre_expansion_layout(unit);
    const u32 window = expand_window_blocks(unit);
    const u64 total = min(now.logical_blocks, before.logical_blocks);
    if (window == 0 || window == NO_COMMON_MULTIPLE || xp.iteration_block_count != window || xp.total_blocks != total ||
        xp.blocks_left_to_expand > total)
        return false;
    // With no blocks left there is no window to check: all data has moved and only the end of the
    // expansion remains.
    if (xp.blocks_left_to_expand != 0) {
        // A sum that wraps past 64 bits shows up as an end below the start. A window of 200 blocks
        // from 1000 ends at 1200, so window_end must be 1199.
        const u64 end = xp.window_start + xp.window_blocks;
        if (xp.window_blocks == 0 || xp.window_blocks > window || end > total || end < xp.window_start ||
            xp.window_end != end - 1)
            return false;
    }
    // The buffer must lie wholly in the cache's data area.
    const u64 data_start = cache_offset_to_data;
    const u64 data_end = data_start + cache_data_only_size;
    return xp.buffer >= data_start && xp.buffer_size_in_blocks >= window &&
           xp.buffer + u64{xp.buffer_size_in_blocks} * SECTOR_SIZE <= data_end;
}

void expand_fail_unit(u8 unit, u8 reason)
{
    {
        const section_guard guard;
        unit_config& layout = current_layout(unit);
        // The state is set before expand_abort, which logs the unit's current state as the new
        // one. A unit that had already failed is not added to the failure map.
        if (layout.volume_state != VOLUME_FAILED) {
            queue().expand_failure_map.set(unit);
            set_volume_state(layout, VOLUME_FAILED);
        }
    }
    expand_abort(unit, reason);
}

// ---- The queue ----

void expand_queue(u8 unit, u8 direction, u32 parameter)
{
    const section_guard guard;
    if (global_ris == nullptr || unit >= MAX_UNITS)
        return;
    ris_expansion_queue& q = queue();
    const u32 length = expand_queue_count();
    // A full queue drops the request without a word to the caller; the check keeps the store below
    // inside the array.
    if (length >= MAX_UNITS)
        return;
    q.expand_queue_units[length] = unit;
    q.expand_queue_length = static_cast<u8>(length + 1);
    unit_record(unit).expand_mode = direction;
    unit_record(unit).expand_param = parameter;
    expand_update_cache_status();
    const unit_config& layout = current_layout(unit);
    log_event(EVENT_UNIT_STATE_CHANGED, unit, layout.volume_state, VOLUME_NEEDS_EXPAND, layout.spare_status);
    print_ris(unit);
}

void expand_abort(u8 unit, u8 reason)
{
    const section_guard guard;
    if (global_ris == nullptr || unit >= MAX_UNITS)
        return;
    // Recorded even if the unit is not in the queue. A successful end comes through here too, with
    // EXPAND_COMPLETED.
    unit_record(unit).expand_failure_reason = reason;
    bool was_head = false;
    if (remove_from_queue(unit, was_head)) {
        const unit_config& layout = current_layout(unit);
        if (was_head) {
            // Must be read before expand_running is cleared below. The flag in turn is cleared
            // before expand_save_progress, so that the stored record no longer claims a running
            // expansion.
            const u8 former = IoPathVars.expand_running ? VOLUME_EXPANDING : VOLUME_NEEDS_EXPAND;
            log_event(EVENT_UNIT_STATE_CHANGED, unit, former, layout.volume_state, layout.spare_status);
            IoPathVars.expand_running = false;
            queue().expand_in_progress = 0;
            background_stripe_lock_unit = NO_BACKGROUND_UNIT;
            save_ris();
            expand_save_progress();
            update_drive_leds(ALL_DRIVE_LEDS);
        } else {
            log_event(EVENT_UNIT_STATE_CHANGED, unit, VOLUME_NEEDS_EXPAND, layout.volume_state, layout.spare_status);
        }
    }
    release_waiting_units();
    // The head may have changed, so the need for an expansion, the buffer and the disable code are
    // worked out again for the unit that is now first.
    expand_update_cache_status();
    update_volume_raid_offload(ALL_UNITS);
}

// ---- The buffer and whether an expansion may start ----

bool expand_cache_perm_disabled()
{
    return cache.cache_mem_read_error || cache.cache_mem_write_error || cache.dirty_cache_found ||
           cache.too_many_retired_lines || fbwc_flash_data.backup_failed || fbwc_flash_data.restore_failed ||
           fbwc_flash_data.fbwc_error;
}

void expand_update_cache_status()
{
    const section_guard guard;
    if (global_ris == nullptr) {
        expand_disable_code = EXPAND_DISABLE_NOTHING_QUEUED;
        IoPathVars.expand_needed = false;
        return;
    }
    const u32 length = expand_queue_count();
    IoPathVars.expand_needed = length != 0;
    u8 code = length == 0 ? EXPAND_DISABLE_NOTHING_QUEUED : 0;
    if (!cache_board_present())
        code |= EXPAND_DISABLE_NO_CACHE_MEMORY;
    if (wcxc_cache_error_status != 0)
        code |= EXPAND_DISABLE_MEMORY_ERROR;

    bool keep_buffer = true;
    if (expand_cache_perm_disabled()) {
        code |= EXPAND_DISABLE_CACHE_UNUSABLE;
        // A running expansion keeps its buffer even when the cache is unusable, since the buffer
        // may hold window data that is not yet fully written to the new layout.
        keep_buffer = IoPathVars.expand_running;
    } else if (code != 0 && !IoPathVars.expand_running) {
        keep_buffer = false;
    }

    if (!keep_buffer) {
        expand_deallocate_ram();
    } else if (length != 0 && expand_queue_head() >= MAX_UNITS) {
        code |= EXPAND_DISABLE_NO_BUFFER;
    } else if (length != 0) {
        const u32 needed = expand_window_blocks(expand_queue_head());
        if (needed > xp.buffer_size_in_blocks) {
            // The loan is sized for the largest window in the queue, so that later units can use
            // it too, but the head alone decides whether it is enough. The size is compared again
            // afterwards because the loan may have been refused or cut short.
            if (needed <= cache_data_only_size / SECTOR_SIZE)
                borrow_buffer(largest_queued_window());
            if (needed > xp.buffer_size_in_blocks) {
                code |= EXPAND_DISABLE_NO_BUFFER;
                expand_deallocate_ram();
            }
        }
    }
    expand_disable_code = backup_power_rules(code, length);
}

void expand_deallocate_ram()
{
    const section_guard guard;
    // Cleared before the early return, so the flag is false afterwards even when no blocks were
    // lent.
    cache_ram_allocated_for_expand = false;
    if (xp.buffer_size_in_blocks == 0)
        return;
    xp.buffer_size_in_blocks = 0;
    xp.buffer = EXPAND_NO_BUFFER;
    // The same condition under which borrow_buffer asks for memory.
    if (module_fitted() || IoPathVars.expand_running)
        free_cache_ram();
    expand_save_progress();
}

// ---- The restart ----

u32 expand_read_progress()
{
    bool found = false;
    // Without a backed module, the record can still be there if a restore after a brown-out is
    // being held.
    if (module_fitted() || check_fbwc_restore_brownout_state()) {
        for (u32 offset : PROGRESS_COPIES) {
            expand_progress copy{};
            if (local_cache_move(offset, &copy, PROGRESS_WORDS, CACHE_MOVE_FROM_CACHE) == 1 &&
                progress_sum(copy) == EXPAND_PROGRESS_SUM) {
                xp = copy;
                found = true;
                break;
            }
        }
    }
    // A sealed record of an expansion that was not running is dropped as well. Zeroing `xp` also
    // sets the buffer size to 0, which stands for no loan.
    if (!found || xp.running_copy == 0) {
        xp = {};
        return 1;
    }
    if (xp.buffer_size_in_blocks != 0 && xp.buffer != EXPAND_NO_BUFFER)
        cache_ram_allocated_for_expand = true;
    return 0;
}

void finish_expand()
{
    if (global_ris == nullptr) {
        expand_update_cache_status();
        return;
    }
    if (queue().expand_in_progress) {
        // Set from the record before any failure below, because expand_abort uses it to choose the
        // former state that it logs.
        IoPathVars.expand_running = xp.running_copy != 0;
        if (expand_queue_count() == 0 || expand_queue_head() >= MAX_UNITS) {
            // Nothing is queued that could have been moving.
            {
                const section_guard guard;
                IoPathVars.expand_running = false;
                queue().expand_in_progress = 0;
            }
            save_ris();
        } else {
            const u8 unit = expand_queue_head();
            // The lent flag was set by expand_read_progress. The head is known to be in range
            // here, so its layouts can be looked up.
            const bool lent = cache_ram_allocated_for_expand && signature_matches() && expand_record_fits(unit);
            if (module_fitted() && !cache_board_present())
                expand_fail_unit(unit, EXPAND_ABORT_NO_CACHE_MODULE);
            else if (!lent)
                expand_fail_unit(unit, EXPAND_ABORT_BUFFER_LOST);
            else
                resume(unit);
        }
    }
    expand_update_cache_status();
}

// ---- Routing of reads and writes ----

unit_config& logical_request_to_logical_data(logical_request& request)
{
    const section_guard guard;
    const u8 unit = request.unit;
    if (unit >= MAX_UNITS)
        LOCKUP(LU_REQ_INVALID_UNIT);
    // A request that comes round again is routed afresh.
    if (request.request_type & REQ_OLD_LAYOUT)
        unlink_old_layout_request(request);

    // Sleeping leaves the section, so everything about the window is looked at again on each turn.
    for (;;) {
        const bool running_here = IoPathVars.expand_running && xp.unit == unit;
        if (!running_here) {
            if (!expand_pending(unit))
                return current_layout(unit);
            // A queued unit that has not started lives wholly on its old layout. Listing the
            // request makes the first window wait for it if the expansion starts meanwhile.
            link_old_layout_request(request);
            return pre_expansion_layout(unit);
        }
        // The mover's own I/O reads the old layout and writes the new one. It must not reach the
        // wait below, or it would wait for the window that it is itself moving.
        if (request.request_type & REQ_EXPANSION_IO)
            return request.command == BMIC_READ ? *x_old_logical : current_layout(unit);

        const u64 first = request.block;
        const u64 last = last_block_of(request);
        const bool up = xp.direction == EXPAND_UP;
        // Going up with a window of 1000 to 1199, a request for 1200 to 1207 uses the old layout,
        // one for 992 to 999 the new, and one for 1196 to 1203 waits. Going down, the two sides
        // change places.
        const bool not_moved_yet = up ? first > xp.window_end : last < xp.window_start;
        const bool moved = up ? last < xp.window_start : first > xp.window_end;
        if (not_moved_yet) {
            link_old_layout_request(request);
            return *x_old_logical;
        }
        if (moved)
            return current_layout(unit);

        // The request overlaps the window: it waits until the window has moved.
        host_waiting_on_expanding_stripe = true;
        {
            // Leaves the section during the sleep, so that the mover can enter it and advance the
            // window.
            const section_pause pause;
            OS_sleep(1);
        }
        host_waiting_on_expanding_stripe = false;
        if (!IoPathVars.expand_running || xp.unit != unit)
            return current_layout(unit);
    }
}

void expand_dequeue_req_for_old_cfg(logical_request& request)
{
    const section_guard guard;
    if (request.request_type & REQ_OLD_LAYOUT)
        unlink_old_layout_request(request);
}

bool expand_old_layout_request_overlaps(u8 unit, u64 start, u64 count)
{
    for (const logical_request* request = logicals_using_old_cfg_expand; request != nullptr;
         request = request->next_old_layout) {
        // The given range ends before start + count, while last_block_of is inclusive. For 200
        // blocks from 1000, a request ending at 999 or starting at 1200 does not overlap, but one
        // starting at 1199 does.
        if (request->unit == unit && request->block < start + count && start <= last_block_of(*request))
            return true;
    }
    return false;
}

// ---- Questions of other code ----

bool drive_being_expanded(u32 drive)
{
    if (!IoPathVars.expand_running || global_ris == nullptr || xp.unit >= MAX_UNITS)
        return false;
    return (drive_in_unit(drive, xp.unit) || drive_in_old_unit(drive, xp.unit)) &&
           volume_state_unlocked(current_layout(xp.unit)) != VOLUME_FAILED;
}

bool valid_disk_expansion(u8 unit)
{
    // Without a configuration, or for a unit out of range, the answer is true.
    if (global_ris == nullptr || unit >= MAX_UNITS)
        return true;
    for (u8 member : members(current_layout(unit))) {
        if (!(expand_drive_info >> member & 1))
            return false;
    }
    return true;
}

// ---- Zone marks ----

void expand_update_nwy_zones(unit_config& new_layout, const unit_config& old_layout)
{
    init_nwy_zone(new_layout);
    const u64 blocks = min(new_layout.logical_blocks, old_layout.logical_blocks);
    if (blocks == 0)
        return;
    const u32 length = static_cast<u32>(std::bit_width(blocks));
    // Takes 8 to 16 evenly spaced samples once there are at least 16 blocks. For 1000 blocks the
    // bit width is 10 and the step 64, which gives 16 samples; smaller units are sampled block by
    // block.
    const u64 step = length > 4 ? u64{1} << (length - 4) : 1;
    u16 written = new_layout.no_write_yet_zones;
    u16 touched = new_layout.no_acc_yet_zones;
    for (u64 sample = 0; sample < blocks; sample += step) {
        const u16 old_zone = map_lba_range_to_nwy_zones(old_layout, sample, 1);
        const u16 new_zone = map_lba_range_to_nwy_zones(new_layout, sample, 1);
        // A set bit means the zone is still untouched, and marks are only ever cleared here. A
        // written old zone clears both marks of the new one, while a zone that was accessed but
        // not written clears just the access mark.
        if ((old_layout.no_write_yet_zones & old_zone) == 0) {
            written &= static_cast<u16>(~new_zone);
            touched &= static_cast<u16>(~new_zone);
        } else if ((old_layout.no_acc_yet_zones & old_zone) == 0) {
            touched &= static_cast<u16>(~new_zone);
        }
    }
    set_no_write_yet_zones(new_layout, written);
    set_no_access_yet_zones(new_layout, touched);
}

// ---- Backup power after a brown-out ----

void expand_handle_fbwc_restore_brownout()
{
    expand_save_progress();
    HAL_API_Batt_Set(0);
    clear_restore_brownout();
    // After an error the backup power stays switched off, and the second save is left out.
    if (fbwc_flash_data.fbwc_error)
        return;
    if (batteries_enabled)
        HAL_API_Batt_Set(1);
    else
        turn_batteries_on();
    expand_save_progress();
}

// ---- SENSE_EXP_ABILITY ----

command_result bmic_expand_sense_capability(logical_request& request)
{
    // Zeroed first, so fields that are not set below reach the host as 0.
    expand_ability_reply reply{};
    reply.word_0 = 16;
    reply.half_28 = 52;
    reply.half_2a = 64;
    reply.reply_length = sizeof(reply);
    reply.word_30 = 52;
    copy_to_host(request, &reply, sizeof(reply));
    return COMMAND_COMPLETE;
}
