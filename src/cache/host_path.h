// What the dispatch and the completion of logical requests ask of the write-back cache.
#pragma once

#include "platform/types.h"

struct logical_request;
struct unit_config;

// The answer of cache_process_host_request; 0 sends the request on to the drives.
enum : u8 {
    CACHE_FAILED = 0x01, // with CACHE_SERVED
    CACHE_SERVED = 0x02,
    CACHE_PARKED = 0x04,
    CACHE_LINKED_REQUEST = 0x08, // `cache_linked_request` must go to the drives
};

constexpr u64 CACHE_BLOCK_LIMIT = 0x1FFF'FFFF'FFFF'FFFF;

bool cache_is_enabled();
bool cache_has_read_lines();
u8 cache_process_host_request(logical_request& request, unit_config& layout);

// ---- Requests that go to the drives past the cache ----

// Stores in the request where its range lies in the cache, and answers how many lines it spans.
u32 fill_lreq_cache_info(logical_request& request);
// Drops the cached lines of the range. False when some could not be dropped.
bool invalidate_cache_for_big_request(logical_request& request, u32 lines);

// ---- Completions ----

void cache_dma_complete(logical_request& request);
void cache_write_through_complete(logical_request& request);
void read_fill_complete(logical_request& request);
void flush_request_complete(logical_request& request);

// ---- Requests that the cache has parked ----

// Inside the section. True when the queue was empty.
bool cache_queue_flush_retry(logical_request& request);
bool cache_flush_retries_waiting();
bool cache_retries_ready();
void dispatch_flush_retries();
void dispatch_cache_retries();
// For PARSE: waits for the flush task, if writers wait for room and few flushes are under way.
void cache_let_flush_run();

// ---- Start and stop ----

void Flush_Task();
// Start-up, in this order after the memory manager's (cmm_init): the first look at the cache memory, the hold on the
// flush task until the configuration is known, and the start of the cache once it is.
u32 Cache_PreInit(); // 0, DLU_STARTUP_DISABLED, or another failure
void cache_hold_flush();
void cache_init(bool at_discovery);
u32 DirtyQLength();
u32 cache_flush_requests_pending();

bool cache_power_up_flush();
u8 cache_erase_flash_memory(); // the state of the backup flash's erasure
constexpr u8 FLASH_ERASE_UNFINISHED = 0x03;
bool cache_wrong_configuration_signature();

bool cache_cease_requested();
void cache_clear_cease_request();
// True when the cache has come to rest.
bool cease_cache_activity(bool send_retries);
void invalidate_cache();
void turn_batteries_off_if_cache_empty();
