// One request against a volume or the controller, from the host or from the firmware itself, and the pool of them.
//
// Taking and returning a request cost constant time. Returning one never waits and is allowed in any context; taking
// one suspends the calling task, outside the section, while the pool is empty.
#pragma once

#include "resource/hal_status.h"
#include "resource/request_status.h"
#include "wire/bmic.h"
#include "wire/ciss.h"

struct listbuff;
struct logical_request;
struct unit_config;

constexpr u32 LOGICAL_REQUEST_COUNT = 1036;
constexpr u32 INLINE_SG_ELEMENTS = 64;

constexpr u8 CONTROLLER_UNIT = 64;
constexpr u8 NO_FATAL_DRIVE = 0xFF;
constexpr u8 LOGICAL_RETRIES = 3;

// logical_request::request_type
enum : u32 {
    REQ_HOST_COMMAND = 1U << 0,
    REQ_HOST_BUFFERS = 1U << 1, // the list describes the host command's own buffers
    REQ_CACHE_FLUSH = 1U << 2,  // served at low priority; the list describes adapter memory
    REQ_RETRIED = 1U << 3,
    REQ_RESET_RECOVERY = 1U << 4,
    REQ_CHAINED = 1U << 4, // the same bit with REQ_PHYSICAL_DEVICE: `next_chained` completes with this request
    REQ_CACHE_RETRY = 1U << 5,
    REQ_DIRECT_XOR = 1U << 6, // parity is computed from the list itself, without a staging buffer
    REQ_NO_WAKE = 1U << 7,    // cancels REQ_WAKES_TASK
    REQ_ACTIVE_READ = 1U << 8,
    REQ_ACTIVE_WRITE = 1U << 9,
    REQ_CACHE_FILL = 1U << 10,
    REQ_RECOVERY = 1U << 11,
    REQ_SURFACE_SCAN = 1U << 12,
    REQ_EXPANSION_IO = 1U << 13, // leaves the zone masks alone; the list describes adapter memory
    REQ_REBUILD = 1U << 14,
    REQ_HOLDS_STRIPE_LOCK = 1U << 15, // the issuer has locked the range itself
    REQ_WAKES_TASK = 1U << 16,        // the task `wake_id` waits for the request, and keeps it afterwards
    REQ_OLD_LAYOUT = 1U << 17,        // mapped with the layout from before the expansion
    REQ_PROMOTED = 1U << 18,          // out of the low-priority queues
    REQ_MIXED_CACHE_LIST = 1U << 19,
    REQ_NO_RECOVERY = 1U << 20,   // a failure goes straight back to the issuer
    REQ_STRICT_ERRORS = 1U << 21, // no immediate retry, and a recovered error counts as an error
    REQ_COALESCED = 1U << 22,
    REQ_ERASE = 1U << 23,
    REQ_CONTROLLER_SCSI = 1U << 24, // a SCSI command for the controller's own LUN
    REQ_UNIT_COMMAND = 1U << 25,    // a SCSI command for a volume, or a BMIC read or write
    REQ_LONG_COMMAND = 1U << 26,    // acts as REQ_OWN_TIMEOUT
    REQ_OWN_TIMEOUT = 1U << 27,     // the physical request's `timeout_value` holds
    REQ_PHYSICAL_DEVICE = 1U << 28,
    REQ_MESSAGE = 1U << 29,
    REQ_DEVICE_LUN = 1U << 30, // the LUN address names a device behind the controller
    REQ_FIRE_AND_FORGET = 1U << 31,

    REQ_FROM_HOST = REQ_HOST_COMMAND | REQ_HOST_BUFFERS,
    // With any of these, the list holds bus addresses; without, the firmware's pointers.
    REQ_BUS_ADDRESSES = REQ_HOST_BUFFERS | REQ_CACHE_FLUSH | REQ_EXPANSION_IO | REQ_MIXED_CACHE_LIST,
};

// The high bits of logical_request::cache_retry_reasons, whose low bits are the cache's retry reasons.
constexpr u8 MARK_IN_RECOVERY = 0x80;
constexpr u8 MARK_FLUSH_BEFORE_ANSWER = 0x40; // a forced write, done on the drives, that waits for their caches

// What a command handler answers.
enum command_result : u8 {
    COMMAND_PENDING,  // logical_request_complete follows later
    COMMAND_COMPLETE, // the caller completes the request
};

enum callback_result : u32 {
    CALLBACK_KEEPS_REQUEST = 0,
    CALLBACK_DONE = 1,     // free the request, and tell the host nothing
    CALLBACK_CONTINUE = 2, // complete as usual
};

constexpr u32 CACHE_LINES_PER_REQUEST = 69;

// Kept by the cache.
struct request_cache_info {
    u64 cache_tag;
    u64 cache_saved_block;
    u32 cache_first_line;
    u32 cache_line_count;
    u32 cache_saved_count;
    u32 cache_saved_line_count;
    u32 cache_blocking_line;
    u32 cache_issue_time;
    u16 cache_set;
    u8 cache_block_offset;
    u8 cache_saved_offset;
    u8 cache_sg_slot;
    u32 cache_lines[CACHE_LINES_PER_REQUEST];
};

struct logical_request {
    u8 unit;    // a volume, CONTROLLER_UNIT, or a drive with BMIC_UNIT_IS_DRIVE
    u8 command; // bmic_opcode
    u8 status;  // changed inside the section once a physical request is under way
    u8 retry_count;
    u8 fatal_phys_drive;
    bool lreq_log_enabled;
    u16 wake_id;
    u32 request_type;
    u32 physical_count; // physical requests outstanding; atomic
    listbuff* parent;   // null unless the request came as a command block
    u8 cdb[SCSI_CDB_SIZE];
    u64 block;
    u32 block_count;
    u32 sg_count;
    sg_element* sg; // `simple_array`, the elements in the command block, or a longer array that the request owns
    unit_config* layout;

    u8 task_attribute;
    u8 cache_retry_reasons;
    u8 medium_error_completions;
    u8 reply_queue;
    u32 start_time; // when logged

    void* attached_buffer; // of LPRAM; freed with the request
    u32 attached_size;

    callback_result (*callback)(void* argument, u8 status);
    void* callback_argument;
    void (*done_hook)(void* argument);
    void* done_argument;

    logical_request* next_free;
    logical_request* next_chained;
    logical_request* next_retry;
    logical_request* next_ready;
    logical_request* next_old_layout;
    logical_request* prev_old_layout;
    logical_request* next_dma_wait;
    logical_request* prev_dma_wait;
    logical_request* cache_linked_request;

    hal_status dma_status;

    // Allocation clears everything above, and nothing from here on.
    sg_element simple_array[INLINE_SG_ELEMENTS];
    request_cache_info cache;
};

extern logical_request* logical_pool_start;
extern u32 alloc_logical_stall_count;

// 0, or -1 when there is no memory for the pool.
int init_logical_request_pool();

// All zeros, but for `sg`, which is the inline array, and `fatal_phys_drive`.
logical_request& alloc_logical_request();
// The same, or null at once when the pool is empty.
logical_request* try_alloc_logical_request();
void free_logical_request(logical_request& request);
// Gives up a long list, and leaves the request with an empty inline one.
void free_logical_sg(logical_request& request);

// The request reserved for the calling task's internal commands. It is never freed.
logical_request& get_thread_logical();

// For one who would rather not wait. Only a hint: the pool is not locked.
bool logical_pool_empty();
u32 logical_requests_available();
// The place on the free list, counted from 1; 0 for a request in use.
u32 logical_request_is_free(const logical_request& request);

// The length of the request's whole list.
u64 sg_byte_count(const logical_request& request);

// Whether a transfer between the host and the cache, for which nobody waits, has yet to end.
inline bool cache_transfer_running(const logical_request& request)
{
    return (request.dma_status.flags & (CACHE_DMA_NO_WAIT | CACHE_DMA_HOST_DONE)) == CACHE_DMA_NO_WAIT;
}
