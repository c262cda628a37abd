// The line table: looking lines up in their sets, locking them for the request being served, and allocating lines of
// the write part, the read part and the virtual lines.
//
// Lines that hold data are in exactly the set of their volume and tag; lines without data are in none. Only the usage
// byte decides whether a line may be taken: dirty, locked, filling, flushing and transferring lines are never evicted.
#include "cache/lines.h"

#include "cache/cache_setup.h"
#include "cache/flash_backup.h"
#include "cache/status_policy.h"
#include "halapi/cache_memory.h"
#include "os/section.h"
#include "resource/logical_request.h"
#include "ris/ris.h"

cache_record cache;
bus_address cache_mem_start_address;
u32 cache_offset_to_data;
u32 cache_data_only_size;

u32 request_mask_in_line(const logical_request& request, u32 position)
{
    const u32 offset = request.cache.cache_block_offset;
    const u32 lines = request.cache.cache_line_count;
    if (lines == 1)
        return block_mask(offset, request.block_count);
    if (position == 0)
        return block_mask(offset, CACHE_LINE_BLOCKS - offset);
    if (position + 1 < lines)
        return ALL_BLOCKS;
    const u32 end = static_cast<u32>((offset + request.block_count) % CACHE_LINE_BLOCKS);
    return block_mask(0, end == 0 ? CACHE_LINE_BLOCKS : end);
}

u32 find_line_in_set(u16 set, u64 tag, u8 volume)
{
    for (u32 line = cache.set_heads[set]; line != NO_LINE; line = line_entry(line).set_next) {
        const cache_table_entry& entry = line_entry(line);
        if (entry.tag == tag && entry.volume == volume)
            return line;
    }
    return NO_LINE;
}

u32 find_line(u8 volume, u64 tag)
{
    return find_line_in_set(cache_set_of(volume, tag), tag, volume);
}

void move_line_to_new_set(u32 line, u16 new_set)
{
    cache_table_entry& entry = line_entry(line);
    if (entry.set == new_set)
        return;
    if (entry.set != NO_SET) {
        if (entry.set_prev != NO_LINE)
            line_entry(entry.set_prev).set_next = entry.set_next;
        else
            cache.set_heads[entry.set] = entry.set_next;
        if (entry.set_next != NO_LINE)
            line_entry(entry.set_next).set_prev = entry.set_prev;
    }
    entry.set = new_set;
    entry.set_prev = NO_LINE;
    entry.set_next = NO_LINE;
    if (new_set == NO_SET)
        return;
    const u32 head = cache.set_heads[new_set];
    entry.set_next = head;
    if (head != NO_LINE)
        line_entry(head).set_prev = line;
    cache.set_heads[new_set] = line;
}

u32 fill_lreq_cache_info(logical_request& request)
{
    request_cache_info& info = request.cache;
    info.cache_block_offset = static_cast<u8>(request.block & (CACHE_LINE_BLOCKS - 1));
    info.cache_tag = request.block >> CACHE_LINE_SHIFT;
    info.cache_set = cache_set_of(request.unit, info.cache_tag);
    const u32 count = request.block_count;
    u32 lines = count == 0 ? 1 : ((count - 1) >> CACHE_LINE_SHIFT) + 1;
    const u32 tail = count % CACHE_LINE_BLOCKS == 0 ? CACHE_LINE_BLOCKS : count % CACHE_LINE_BLOCKS;
    if (info.cache_block_offset + tail > CACHE_LINE_BLOCKS)
        lines++;
    info.cache_line_count = lines;
    return lines;
}

u32 check_lines_in_cache(logical_request& request, u32 first, u32 count)
{
    const section_guard guard;
    u32 found = 0;
    for (u32 position = first; position < first + count && position < CACHE_LINES_PER_REQUEST; position++) {
        const u64 tag = request.cache.cache_tag + position;
        const u32 line = find_line(request.unit, tag);
        request.cache.cache_lines[position] = line;
        if (line != NO_LINE) {
            usage_of(line) |= Locked;
            found++;
        }
    }
    return found;
}

u32 count_real_lines(const logical_request& request, u32 first, u32 count)
{
    u32 real = 0;
    for (u32 position = first; position < first + count; position++)
        real += is_real_line(request.cache.cache_lines[position]);
    return real;
}

u32 count_write_lines(const logical_request& request, u32 count)
{
    u32 lines = 0;
    for (u32 position = 0; position < count; position++)
        lines += is_write_line(request.cache.cache_lines[position]);
    return lines;
}

u32 count_battery_backed_lines(const logical_request& request, u32 count)
{
    if (!cache.write_part_present)
        return 0;
    u32 lines = 0;
    for (u32 position = 0; position < count; position++) {
        const u32 line = request.cache.cache_lines[position];
        lines += line != NO_LINE && line >= cache.first_backed_line && line <= cache.write_line_last;
    }
    return lines;
}

bool check_all_blocks_valid(const logical_request& request)
{
    const section_guard guard; // fills and flushes complete on other processors
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (line == NO_LINE)
            return false;
        const u32 mask = request_mask_in_line(request, position);
        if ((line_entry(line).V_bits & mask) != mask)
            return false;
    }
    return true;
}

bool check_any_blocks_valid(const logical_request& request, u32& count, bool& reread, bool& dirty)
{
    const section_guard guard; // as check_all_blocks_valid
    bool any = false;
    bool leading = true;
    u8 ra_counts = 0;
    count = 0;
    dirty = false;
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (!is_real_line(line)) {
            leading = false;
            continue;
        }
        const cache_table_entry& entry = line_entry(line);
        if (leading && entry.V_bits == ALL_BLOCKS) {
            count++;
            ra_counts |= entry.ra_count;
            any = true;
        } else {
            leading = false;
        }
        if (entry.V_bits & request_mask_in_line(request, position))
            any = true;
        if (entry.D_bits != 0)
            dirty = true;
    }
    reread = any && ra_counts > 1;
    return any;
}

void set_read_lock(logical_request& request)
{
    const section_guard guard;
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (line != NO_LINE)
            usage_of(line) |= R_Lock;
    }
}

void unlock_cache_lines(logical_request& request, u32 count)
{
    const section_guard guard;
    for (u32 position = 0; position < count && position < CACHE_LINES_PER_REQUEST; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (line != NO_LINE && !reserved_region(line))
            usage_of(line) &= ~Locked;
    }
}

bool reserved_region(u32 line)
{
    return cache.reserved_line_count != 0 && line >= cache.reserved_first && line <= cache.reserved_last;
}

bool is_read_cache_addr(bus_address address)
{
    return rc_ram_size != 0 && address >= rc_ram_phys_start && address < rc_ram_phys_start + rc_ram_size;
}

// ---- LRU lists ----

void lru_unlink(u32 line, u32& lru, u32& mru)
{
    cache_table_entry& entry = line_entry(line);
    if (line == lru)
        lru = entry.lru_next;
    else
        line_entry(entry.lru_prev).lru_next = entry.lru_next;
    if (line == mru)
        mru = entry.lru_prev;
    else
        line_entry(entry.lru_next).lru_prev = entry.lru_prev;
}

void lru_append(u32 line, u32& lru, u32& mru)
{
    cache_table_entry& entry = line_entry(line);
    entry.lru_prev = mru;
    entry.lru_next = NO_LINE;
    if (mru == NO_LINE)
        lru = line;
    else
        line_entry(mru).lru_next = line;
    mru = line;
}

void move_to_read_mru(u32 line)
{
    if (line == cache.read_mru)
        return;
    lru_unlink(line, cache.read_lru, cache.read_mru);
    lru_append(line, cache.read_lru, cache.read_mru);
}

void move_to_virtual_mru(u32 line)
{
    if (line == cache.virtual_mru)
        return;
    lru_unlink(line, cache.virtual_lru, cache.virtual_mru);
    lru_append(line, cache.virtual_lru, cache.virtual_mru);
}

// ---- Allocation ----

namespace {

// Gives back the lines of alloc_list from `from` on that were taken and not assigned.
void release_taken(u32 from, u32 taken)
{
    for (u32 i = from; i < taken; i++)
        usage_of(cache.alloc_list[i]) = 0;
}

bool take_line(u32& taken, u32 line)
{
    usage_of(line) = Locked;
    cache.alloc_list[taken++] = line;
    return true;
}

// An idle clean write line: from the clean-line stack, else by scanning the usage bytes once round.
bool take_write_line(u32& taken)
{
    while (cache.clean_line_list_index != 0) {
        const u32 line = cache.clean_line_list[--cache.clean_line_list_index];
        if (usage_of(line) == 0)
            return take_line(taken, line);
    }
    u8* const start = cache.clean_scan_cursor;
    u8* at = start;
    do {
        if (*at == 0) {
            cache.clean_scan_cursor = at + 1 == cache.clean_scan_end ? cache.clean_scan_start : at + 1;
            return take_line(taken, static_cast<u32>(at - cache.cache_usage));
        }
        if (++at == cache.clean_scan_end)
            at = cache.clean_scan_start;
    } while (at != start);
    return false;
}

bool take_write_lines(u32& taken, u32 needed)
{
    if (!cache.write_part_present || cache.available_write_lines < needed - taken)
        return false;
    while (taken < needed)
        if (!take_write_line(taken))
            return false;
    return true;
}

// The least recently used idle lines of the read part, then write lines.
bool take_read_lines(u32& taken, u32 needed)
{
    if (cache.available_read_lines < cache.num_read_cache_lines / 8 && needed < cache.available_write_lines)
        return take_write_lines(taken, needed);
    if (needed > cache.available_read_lines + cache.available_write_lines)
        return false;
    if (cache.read_part_present) {
        const u32 last = cache.read_mru;
        for (u32 line = cache.read_lru; taken < needed && line != NO_LINE;) {
            const u32 next = line_entry(line).lru_next;
            const bool at_end = line == last;
            if (usage_of(line) == 0) {
                take_line(taken, line);
                move_to_read_mru(line);
            }
            if (at_end)
                break;
            line = next;
        }
    }
    return taken == needed || take_write_lines(taken, needed);
}

bool take_virtual_lines(u32& taken, u32 needed)
{
    u32 line = cache.virtual_lru;
    for (u32 visited = 0; taken < needed && visited < cache.num_virtual_lines && line != NO_LINE; visited++) {
        const u32 next = line_entry(line).lru_next;
        if (usage_of(line) == 0) {
            take_line(taken, line);
            move_to_virtual_mru(line);
        }
        line = next;
    }
    return taken == needed;
}

u32 count_absent(const logical_request& request, u32 count)
{
    u32 absent = 0;
    for (u32 position = 0; position < count; position++)
        absent += request.cache.cache_lines[position] == NO_LINE;
    return absent;
}

// Drops a read-part or virtual line from the request's position; the line goes to its list's most recent end.
void drop_line(u32 line)
{
    cache_table_entry& entry = line_entry(line);
    entry.tag = NO_TAG;
    entry.V_bits = 0;
    entry.I_bits = 0;
    move_line_to_new_set(line, NO_SET);
    if (line >= cache.virtual_line_first)
        move_to_virtual_mru(line);
    else if (is_read_line(line))
        move_to_read_mru(line);
}

void assign_line(logical_request& request, u32 position, u32 line)
{
    cache_table_entry& entry = line_entry(line);
    entry.tag = request.cache.cache_tag + position;
    entry.volume = request.unit;
    entry.limit_count = 0;
    entry.ra_count = 0;
    entry.V_bits = 0;
    entry.I_bits = 0;
    move_line_to_new_set(line, cache_set_of(request.unit, entry.tag));
    request.cache.cache_lines[position] = line;
}

// Chains newly assigned write lines of consecutive tags, behind the volume's newest write line where that holds the
// preceding tag.
void chain_write_line(logical_request& request, u32 position, u32 line, u32 previous_new)
{
    cache_unit_info& unit = cache.unit_info[request.unit];
    cache_table_entry& entry = line_entry(line);
    entry.seq_next = NO_LINE;
    entry.seq_prev = NO_LINE;
    if (previous_new != NO_LINE && position > 0 && request.cache.cache_lines[position - 1] == previous_new) {
        entry.seq_prev = previous_new;
        line_entry(previous_new).seq_next = line;
    } else if (const u32 tail = unit.seq_tail_line; tail != NO_LINE && tail != line && is_write_line(tail)) {
        cache_table_entry& before = line_entry(tail);
        if (before.volume == request.unit && before.tag + 1 == entry.tag) {
            entry.seq_prev = tail;
            before.seq_next = line;
        }
    }
    unit.seq_tail_line = line;
}

} // namespace

u8 cache_allocate_lines(logical_request& request, s32 present, u32 count, line_kind kind)
{
    if (cache.ecc_lines_pending_removal)
        remove_lines_from_use();
    const section_guard guard;
    if (present < 0)
        present = static_cast<s32>(kind == LINES_WRITE  ? count_battery_backed_lines(request, count)
                                   : kind == LINES_READ ? count_real_lines(request, 0, count)
                                                        : count - count_absent(request, count));
    const u32 needed = count > static_cast<u32>(present) ? count - static_cast<u32>(present) : 0;
    if (needed > MAX_FILL_LINES)
        return NO_LINES;
    u32 taken = 0;
    const bool got = kind == LINES_WRITE  ? take_write_lines(taken, needed)
                     : kind == LINES_READ ? take_read_lines(taken, needed)
                                          : take_virtual_lines(taken, needed);
    if (!got) {
        release_taken(0, taken);
        return NO_LINES;
    }

    u32 next = 0;
    u32 previous_new = NO_LINE;
    for (u32 position = 0; position < count; position++) {
        u32 line = request.cache.cache_lines[position];
        if (line != NO_LINE && is_real_line(line)) {
            if (kind == LINES_WRITE && is_read_line(line)) {
                if ((usage_of(line) & ~Locked) != 0) {
                    release_taken(next, taken);
                    return NO_LINES;
                }
                usage_of(line) = 0;
                drop_line(line);
                line = NO_LINE;
            } else {
                if (is_read_line(line))
                    move_to_read_mru(line);
                continue;
            }
        } else if (line != NO_LINE) {
            if (kind == LINES_VIRTUAL) {
                move_to_virtual_mru(line);
                continue;
            }
            usage_of(line) = 0;
            drop_line(line);
            line = NO_LINE;
        }
        if (next == taken)
            break; // more present lines went away than were counted: the allocation is one short
        line = cache.alloc_list[next++];
        assign_line(request, position, line);
        if (kind == LINES_WRITE) {
            chain_write_line(request, position, line, previous_new);
            previous_new = line;
        }
    }
    release_taken(next, taken);
    for (u32 position = 0; position < count; position++)
        if (request.cache.cache_lines[position] == NO_LINE)
            return NO_LINES;
    return ALLOCATED;
}

// ---- Status records ----

cache_status_record* backed_status_record(u32 line)
{
    if (cache_meta_start == nullptr || line >= wcxc_ram_size / CACHE_LINE_BYTES)
        return nullptr;
    return reinterpret_cast<cache_status_record*>(cache_meta_start + CACHE_STATUS_AREA_OFFSET) + line;
}

cache_status_record* status_record(u32 line)
{
    return is_write_line(line) ? backed_status_record(line) : nullptr;
}

void write_status_tag(u32 line)
{
    if (cache_status_record* record = status_record(line)) {
        const cache_table_entry& entry = line_entry(line);
        const u64 word = status_record_word(entry.volume, entry.tag);
        record->tag_low = static_cast<u32>(word);
        record->tag_high = static_cast<u32>(word >> 32);
    }
}

void write_status_mask(u32 line, u32 mask)
{
    if (cache_status_record* record = status_record(line))
        record->dirty_mask = mask;
}

u32 read_status_mask(u32 line)
{
    const cache_status_record* record = status_record(line);
    return record == nullptr ? 0 : record->dirty_mask;
}

void clear_status_record(u32 line)
{
    if (cache_status_record* record = status_record(line)) {
        record->dirty_mask = 0;
        record->tag_low = 0;
        record->tag_high = 0;
    }
}

// ---- Accessors ----

u8 cache_cfg_flags()
{
    return global_ris == nullptr ? 0 : global_ris->ctlr.cache_cfg_flags;
}

u32 more_cache_cfg_flags()
{
    return global_ris == nullptr ? 0 : global_ris->ctlr.more_cache_cfg_flags;
}

bool cache_is_enabled()
{
    return cache.enabled != 0;
}

bool cache_has_read_lines()
{
    return cache.read_part_present != 0;
}

u8 powerup_flush_needed()
{
    return cache.powerup_flush_needed;
}

bool cache_power_up_flush()
{
    return cache.powerup_flush_needed != 0;
}

u8 cache_erase_flash_memory()
{
    const section_guard guard;
    return fbwc_flash_data.erase_flash_memory;
}

bool cache_obsolete_data_discarded()
{
    return cache.obsolete_data_discarded != 0;
}

bool cache_wrong_configuration_signature()
{
    return cache.wrong_configuration_signature != 0;
}

bool cache_trying_to_config()
{
    return cache.trying_to_config != 0;
}

bool cache_persistent()
{
    return (fbwc_flash_data.supercap_present != 0 || allow_caching_despite_fbwc_state() ||
            fbwcflsh_restore_performed_without_supercap_present()) &&
           (cache.enabled != 0 || cache.disable_code < CACHE_PERSISTENT_CODES);
}

bool cache_cease_requested()
{
    return cache.invalidate_pending != 0;
}

void cache_clear_cease_request()
{
    cache.invalidate_pending = 0;
}
