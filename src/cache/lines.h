// The line table's operations that the cache's own files share: set lookup, line locking, allocation, the LRU lists
// and the status records in backed memory.
//
// All take the section themselves when their caller is outside it.
#pragma once

#include "cache/records.h"

struct logical_request;

inline cache_table_entry& line_entry(u32 line)
{
    return cache.cache_table[line];
}

inline u8& usage_of(u32 line)
{
    return cache.cache_usage[line];
}

inline bool is_write_line(u32 line)
{
    return cache.write_part_present && line >= cache.write_line_first && line <= cache.write_line_last;
}

inline bool is_read_line(u32 line)
{
    return cache.read_part_present && line >= cache.read_line_first && line <= cache.read_line_last;
}

inline bool is_real_line(u32 line)
{
    return line < cache.virtual_line_first;
}

// A line that starts or stops holding dirty data leaves or rejoins the available lines of its part.
inline void take_from_available(u32 line)
{
    if (is_write_line(line))
        cache.available_write_lines--;
    else
        cache.available_read_lines--;
}

inline void return_to_available(u32 line)
{
    if (is_write_line(line))
        cache.available_write_lines++;
    else
        cache.available_read_lines++;
}

// The mask of the request's blocks inside its line at `position`.
u32 request_mask_in_line(const logical_request& request, u32 position);

u32 find_line_in_set(u16 set, u64 tag, u8 volume);
void move_line_to_new_set(u32 line, u16 new_set);
// The line of this tag of the volume, or NO_LINE.
u32 find_line(u8 volume, u64 tag);
u32 check_lines_in_cache(logical_request& request, u32 first, u32 count);
u32 count_real_lines(const logical_request& request, u32 first, u32 count);
u32 count_write_lines(const logical_request& request, u32 count);
u32 count_battery_backed_lines(const logical_request& request, u32 count);
bool check_all_blocks_valid(const logical_request& request);
bool check_any_blocks_valid(const logical_request& request, u32& count, bool& reread, bool& dirty);
void set_read_lock(logical_request& request);
void unlock_cache_lines(logical_request& request, u32 count);
bool reserved_region(u32 line);

enum line_kind : u8 {
    LINES_READ = 0,
    LINES_WRITE = 1, // backed
    LINES_VIRTUAL = 2,
};
enum : u8 {
    ALLOCATED = 1,
    NO_LINES = 2,
};
constexpr s32 COUNT_PRESENT = -1;
u8 cache_allocate_lines(logical_request& request, s32 present, u32 count, line_kind kind);

void move_to_read_mru(u32 line);
void move_to_virtual_mru(u32 line);
// Takes a line out of the LRU list whose ends are `lru` and `mru`.
void lru_unlink(u32 line, u32& lru, u32& mru);
void lru_append(u32 line, u32& lru, u32& mru);

// ---- Status records ----

// The record of a line of the backed memory, whether or not the write part holds the line now, as where a start reads
// what an earlier run left; 0 without backed memory for the line.
cache_status_record* backed_status_record(u32 line);
// The same for a line of the write part; 0 for any other line.
cache_status_record* status_record(u32 line);
void write_status_tag(u32 line);
void write_status_mask(u32 line, u32 mask);
u32 read_status_mask(u32 line);
void clear_status_record(u32 line);

// ---- The cache's own accessors ----

// The controller's cache settings in the configuration; 0 without one.
u8 cache_cfg_flags();
u32 more_cache_cfg_flags();

bool cache_persistent();
bool cache_obsolete_data_discarded();
bool cache_trying_to_config();
