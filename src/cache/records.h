// The write-back cache's own records: the cache record, the line table and its usage bytes, the per-volume record, the
// dirty queue's tree node, and the layout of the metadata and status area at the start of the backed memory.
//
// Every change to a usage byte, a line's masks or links, a queue or a shared counter is made inside the firmware-wide
// section; the operations that make them enter it only when their caller is outside.
#pragma once

#include "cache/cache.h"
#include "os/atomic.h"
#include "platform/types.h"
#include "resource/linked_queue.h"
#include "resource/logical_request.h"
#include "wire/cache_metadata.h"
#include "wire/cache_status.h"
#include "wire/ciss.h"

// The cache's lists of parked requests; a request is on at most one of them.
using request_queue = linked_queue<logical_request, &logical_request::next_retry>;

// ---- Geometry ----

constexpr u32 CACHE_LINE_BYTES = CACHE_LINE_BLOCKS * 512; // 16 KiB
constexpr u32 CACHE_LINE_SHIFT = 5;                       // block >> 5 is the line's tag
constexpr u32 CACHE_LINES_PER_MIB = 64;
constexpr u32 CACHE_SET_COUNT = 32768;
constexpr u32 CACHE_SET_MASK = CACHE_SET_COUNT - 1;
constexpr u32 CACHE_VOLUMES = 64;
constexpr u32 CACHE_VIRTUAL_LINES = 128;

constexpr u32 NO_LINE = 0xFFFF'FFFF;
constexpr u16 NO_SET = 0xFFFF;
constexpr u64 NO_TAG = ~u64{0};
constexpr u8 NO_VOLUME = 64;
constexpr u32 ALL_BLOCKS = 0xFFFF'FFFF; // a block mask of the whole line

constexpr u32 MAX_CACHED_REQUEST_LINES = 65; // longer host requests pass the cache
constexpr u32 MAX_FILL_LINES = 68;           // a fill or read-ahead, and the lines one allocation takes
constexpr u32 CLEAN_LINE_STACK_SIZE = 1365;
constexpr u32 MAX_FLUSH_LINES = 992; // lines of one flush request, and of a volume's flush unit
constexpr u32 SIGNAL_LINES_SIZE = MAX_FLUSH_LINES + 1;
constexpr u32 PRIORITY_RING_SIZE = 512;
constexpr u32 SG_SAVE_SLOTS = 32;
constexpr u32 SG_SAVE_ENTRIES = 130;
constexpr u32 FLUSH_LIMIT_ROWS = 16;
constexpr u32 WAITER_KINDS = 4;

// Inside a block mask, block offset b of the line is bit 31 - b: the first block is the most significant bit.
constexpr u32 block_mask(u32 offset, u32 count)
{
    return count >= CACHE_LINE_BLOCKS ? ALL_BLOCKS : ((1U << count) - 1) << (CACHE_LINE_BLOCKS - offset - count);
}

constexpr u16 cache_set_of(u8 volume, u64 tag)
{
    return static_cast<u16>((volume * 256U + static_cast<u32>(tag)) & CACHE_SET_MASK);
}

// ---- The line table ----

// cache_table_entry::flags
enum line_flag : u8 {
    FSkipped = 0x01, // a flush of the line was postponed once
    Priority = 0x02, // a waiter needs the line flushed first
    NoNewWrt = 0x04, // host writes to the line wait while its flush is in flight
    FRd_Pend = 0x08, // a flush read of the line is in flight
    F_Rd_Err = 0x10, // the last flush read of the line failed
    Rsvd5 = 0x20,
    Rsvd6 = 0x40,
    Rsvd7 = 0x80,
};

// cache_usage[line]; a line whose byte is 0 is idle and may be evicted or reused.
enum line_usage : u8 {
    Locked = 0x01, // held by the request being served; for good on reserved lines
    R_Lock = 0x02, // a fill from the drives into the line is in flight
    F_Lock = 0x04, // a flush of the line is in flight
    Dirty_ = 0x08, // dirty blocks, queued for flushing
    Stuck_ = 0x10, // the last flush failed: the dirty data is kept, not queued
    ECCErr = 0x20, // memory errors: retired once idle, and never used again
    DMA_Wr = 0x40, // a transfer host -> cache is in flight
    DMA_Rd = 0x80, // a transfer cache -> host is in flight

    USAGE_BUSY = Locked | R_Lock | F_Lock | DMA_Wr,                             // not to be flushed now
    USAGE_IN_THE_WAY = Locked | Dirty_ | Stuck_ | DMA_Wr,                       // of a request that passes the cache
    USAGE_NOT_CLEAN_IDLE = Locked | R_Lock | F_Lock | Dirty_ | Stuck_ | DMA_Wr, // of a clean line to write along
};

// The waiter kinds: what a waiter on a line waits for.
enum waiter_kind : u8 {
    WAIT_FLUSH = 0,       // a dirty line to be flushed, or the flush in flight on it to end
    WAIT_FILL = 1,        // a fill into the line to end
    WAIT_HOST_WRITE = 2,  // a transfer host -> cache on the line to end
    WAIT_WRITE_SPACE = 3, // an idle clean write line
};

// A kind's bit in logical_request::cache_retry_reasons (the request has waited for it) and in cache::retries_ready.
constexpr u8 waiter_bit(waiter_kind kind)
{
    return static_cast<u8>(1U << kind);
}

struct cache_table_entry {
    u64 tag;   // NO_TAG: no data
    u8 volume; // NO_VOLUME: none
    u8 flags;  // line_flag
    u8 ecc_error_count;
    u8 rewrite_mark; // the last host write continued a sequential stream
    u16 set;         // NO_SET: in no set
    u8 ra_count;
    u8 limit_count; // read-ahead stream level; LIMIT_BEHIND_REQUEST on a virtual line placed behind a request
    u32 V_bits;     // valid blocks
    u32 D_bits;     // dirty blocks, a subset of V_bits
    u32 ND_bits;    // changed while a flush or fill was in flight
    u32 I_bits;     // invalidated while a fill was in flight
    u32 seq_prev;   // write lines of one volume that hold consecutive tags
    u32 seq_next;
    u32 set_prev;
    u32 set_next;
    u32 lru_prev;
    u32 lru_next; // towards the most recently used end
    u32 last_write_time;
    u16 dma_rd_count;
    u16 dma_wr_count;
    u32 dq_prev; // the line's own index: on no simple list
    u32 dq_next;
    u8 waiters[WAITER_KINDS];
};

constexpr u8 LIMIT_BEHIND_REQUEST = 5;

// ---- Per volume ----

struct flush_limit_pair {
    u16 idle_host;
    u16 busy_host;
};

struct cache_unit_info {
    u8 cache_disabled;
    u8 dq_no_sort; // on non-rotating drives: no sorting, and writes go through unless the volume has parity
    u8 parity_volume;
    u8 data_drives;
    u32 simple_dq_head;
    u32 simple_dq_tail;
    // The lengths and the flushes in flight change inside the section; the host path weighs them without it.
    unlocked<u32> simple_dq_len;
    unlocked<u32> sorted_dq_len;
    unlocked<u8> active; // a host write came since the last heartbeat: set without the section, cleared inside it
    u16 retry_q_len;
    request_queue retry_q; // writes waiting for write space
    u32 stripe_lines;      // lines of a flush unit
    u16 strip_line_mask;
    unlocked<u16> flush_reqs;
    u32 acc_flush_lat;
    flush_limit_pair flush_limit[FLUSH_LIMIT_ROWS];
    unlocked<u32> disable_DPW; // the host path changes it without the section; the flush task weighs it
    u32 dpw_step;
    u32 seq_w_trend;
    u32 seq_tail_line;
    u64 next_write_block;
    u8 queue_boundary; // large sequential writes may go straight to the drives
    u16 drive_class;
};

// drive classes of cache_unit_info::drive_class
enum : u16 {
    DRIVE_CLASS_SOLID_STATE = 0,
    DRIVE_CLASS_FAST = 1,
    DRIVE_CLASS_ROTATING = 4,
};

// ---- The cache record ----

// cache::force_write_through
enum : u8 {
    WRITE_THROUGH_STUCK_LINES = 0x02, // more than half of the write lines are Stuck_
    WRITE_THROUGH_NO_WRITE_PART = 0x08,
};

// cache::retries_ready: bits 0..2 the ready queue has work of these kinds
constexpr u8 RETRIES_WRITE_SPACE = 0x08;

// cache::task_wait_status: bit k while a task waits inline for kind k, bit 8 + k while requests are parked for it.
constexpr u32 inline_wait_bit(u32 kind)
{
    return 1U << kind;
}
constexpr u32 parked_bit(u32 kind)
{
    return 0x100U << kind;
}

// The host's scatter-gather list, kept while its request is widened into a fill.
struct sg_save_slot {
    u32 count; // 0: the slot is free
    sg_element entries[SG_SAVE_ENTRIES];
    sg_element* sg;
};

struct cache_record {
    unlocked<u8> enabled; // the status policy sets it in other tasks; the I/O path asks it without the section
    u8 cache_holds_data;
    // The cache is to be flushed and emptied before the next host read or write; PARSE asks it without the section.
    unlocked<u8> invalidate_pending;
    u8 tables_allocated;
    u8 read_part_present;
    u8 write_part_present;
    u8 fastboot_logging_on;
    // Dirty data restored after a power loss is still to be flushed. The flush task clears it inside the section; PARSE
    // waits for that, and the metadata's save asks it, without the section.
    unlocked<u8> powerup_flush_needed;
    unlocked<u8> bkgnd_using_cache_ram; // lent to the expansion; the host path asks it without the section
    u8 ecc_lines_pending_removal;
    u8 memory_error_handled;
    unlocked<u8> force_write_through; // changed inside the section; the host path weighs it without
    // The drain sets and clears it outside the section, which it leaves to sleep; the flush task looks at it inside.
    unlocked<u8> waiting_for_bufs_to_flush;
    u8 component_flash_active;
    u16 dma_requests_pending;

    cache_table_entry* cache_table;
    u8* cache_usage;
    u32* set_heads;
    void* dirty_queue_memory;

    u32 total_cache_lines;
    u32 num_real_cache_lines;
    u32 num_write_cache_lines;
    u32 write_line_first;
    u32 write_line_last;
    unlocked<u32> available_write_lines; // changed inside the section, weighed by the host path without it
    u32 simple_dirty_list_length;
    unlocked<u32> vol_max_write_cache_lines; // set by the heartbeat, weighed by the host path without the section

    u8* clean_scan_start;
    u8* clean_scan_end;
    u8* clean_scan_cursor;
    u32 clean_line_list_index;
    u32* clean_line_list;

    u32 num_read_cache_lines;
    unlocked<u32> available_read_lines; // as available_write_lines
    u32 read_line_first;
    u32 read_line_last;
    u32 read_mru;
    u32 read_lru;

    u32 num_virtual_lines;
    u32 virtual_line_first;
    u32 virtual_line_last;
    u32 virtual_mru;
    u32 virtual_lru;

    u32 reserved_line_count;
    u32 reserved_first;
    u32 reserved_last;
    u32 first_backed_line;

    u32 host_load_average; // 64 x the moving average of host commands in progress

    cache_unit_info unit_info[CACHE_VOLUMES];

    u32 dq_flush_unit;
    u32 last_pwrite_configured_unit;
    unlocked<u8> flush_hold;        // the flush task idles; it polls this without the section
    unlocked<u8> priority_flush;    // the flush task sets it without the section; flush completions read it
    unlocked<u8> letting_flush_run; // a host writer waits for the flush task; flush completions and the flush task look
    u8 flush_limit_shift;
    u16 flush_read_reqs_pending;
    unlocked<u16> flush_write_reqs_pending; // changed inside the section; PARSE and the shutdown weigh it without
    u32 lines_perm_locked;                  // lines Stuck_
    request_queue flush_retries;
    u32 abandoned_flush_count;
    u32 flush_sleep_count_total;
    u32 flush_fatal_error_count;
    u32 flash_flush_total;
    u32 priority_flush_line_busy;
    u32 dq_priority_in;
    u32 dq_priority_out;
    u32 dq_priority_ring[PRIORITY_RING_SIZE];

    u32 alloc_list[MAX_FILL_LINES];
    u32 flush_line_list[MAX_FLUSH_LINES];

    unlocked<u8> retries_ready; // set inside the section; PARSE polls it without
    u8 retry_next_unit;
    unlocked<u32> task_wait_status; // changed inside the section; PARSE asks it without, to let the flush run
    request_queue retry_lists[WAITER_KINDS];
    u16 retry_counts[WAITER_KINDS];
    u32 retry_wait_total[WAITER_KINDS];
    request_queue ready_queue;
    u32 ready_queue_depth;
    u32 ready_moved_total;
    u32 ready_dispatched_total;
    u32 inline_wait_line;
    u32 inline_wait_total[WAITER_KINDS];
    u32 signal_lines[SIGNAL_LINES_SIZE];

    u16 read_ahead_reqs_pending;
    u32 deep_read_ahead_total;
    u32 read_ahead_fatal_err_count;
    u8 waiting_for_sg_slot;
    sg_save_slot sg_save[SG_SAVE_SLOTS];

    void* fastboot_log_ptr_current;
    void* fastboot_log_ptr_prev;
    u32 fastboot_lines_to_read;

    u32 ecc_retired_lines;

    // The status policy's.
    u16 disable_code; // cache_disable_code
    u8 policy_reserved_a;
    u8 host_flush_disable;
    u8 cache_init_done;
    u8 cache_mem_read_error;
    u8 cache_mem_write_error;
    u8 dirty_cache_found;
    u8 too_many_retired_lines;
    u8 cache_data_obsolete;
    u8 obsolete_data_discarded;
    u8 cache_data_lost;
    u8 cache_data_at_risk;
    u8 wrong_configuration_signature;
    u8 trying_to_config;
    u8 restore_stored_disable_code;
    u8 policy_reserved_b;
    u8 cache_size_changed;
    u8 restored_code_19;
};

extern cache_record cache;

// ---- The dirty queue's tree node ----

struct dirty_queue_node {
    dirty_queue_node* left;
    dirty_queue_node* right;
    dirty_queue_node* parent; // while free: the next free node
    u16 colour;               // NODE_RED or NODE_BLACK
    u32 line;                 // NO_LINE while free
};
static_assert(sizeof(dirty_queue_node) == 32);

enum : u16 {
    NODE_BLACK = 0,
    NODE_RED = 1,
};

// ---- The backed memory: its metadata area and status records are in wire/cache_metadata.h ----

// The layout of the cache memory, set at start-up. Where the data of line 0 lies in the adapter's memory:
extern bus_address cache_mem_start_address;
// The memory behind the reserved region, which can be lent: its offset in the cache memory and its size in bytes.
extern u32 cache_offset_to_data;
extern u32 cache_data_only_size;

// Lines of the reserved region for `backed_lines` lines of backed memory: the metadata and their status records.
constexpr u32 reserved_lines_for(u32 backed_lines)
{
    return (CACHE_STATUS_AREA_OFFSET + sizeof(cache_status_record) * backed_lines + CACHE_LINE_BYTES - 1) /
           CACHE_LINE_BYTES;
}
static_assert(reserved_lines_for(0) == 1 && reserved_lines_for(1194) == 1 && reserved_lines_for(1195) == 2);
