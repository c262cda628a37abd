// What the rest of the firmware asks of the write-back cache.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"
#include "wire/cache_metadata.h"

struct logical_request;

// Whether a host request is parked until flushes have made room for it.
bool cache_retry_waits_for_flush();
// Promotes a flush when somebody waits for one of its lines.
void check_flush_prioritization_needed(logical_request& flush);
bool is_read_cache_addr(bus_address address);

void invalidate_cache_for_volume(u32 unit);
// Builds the cache anew with these sizes and the volumes whose cache is off (volume 0 is bit 0 of the low word). 1 when
// built; 0 when a size is invalid or too large for the memory, memory is short, or every volume has the cache off.
u32 initialize_cache(u16 read_MiB, u16 write_MiB, u32 disabled_low, u32 disabled_high);
// Whether dirty data of the range, not yet written, explains why the copies of a mirror differ there.
bool check_inconsistency_expected_due_to_new_dirt(u8 unit, u64 block, u32 count);
// Queues the lines whose flush failed again.
void reset_flush_errors();
void cache_stop_flushing();

// Whether data that a held restore from flash brought back may still be taken back by this configuration.
bool cache_restore_pending();
// Keeps the configuration's update count in the cache module, unless there is none or a test is using it.
void cache_store_update_count(u32 count);

// Whether dirty lines left from before this start are still to be flushed. The parity mapper then relies on no old
// parity, for the drives may not yet hold what the cache took for written.
u8 powerup_flush_needed();
// Whether the module may hold data from before this start, in flash or under its backup power.
bool cache_data_is_waiting();
// Copies the configuration's signature into the module's metadata area. 1 when written.
u32 write_config_signature();
// Whether the module was last used with this configuration.
bool configuration_sig_match();
// After the configuration is loaded: marks waiting data as stale if the configuration has been saved since.
void cache_compare_update_count();

// The background task's periodic check of the backup power, which may enable or disable the cache.
void check_batteries();
// Asks for the change of a cache-adapter memory error to be recorded in the configuration. The memory's error
// interrupt sets it inside the section; the background task looks at it and clears it without the section.
extern unlocked<bool> ecc_error_needs_logging;
// Whether the cache memory still carries the signature of this controller's cache.
bool check_cache_id();
// Records a memory error of the cache adapter in the cache's error log.
void log_parity_error(u32 address, u32 length, u8 kind);
// The IDLE task may test the cache memory once; the restart waits until it has.
extern bool idle_cache_test_enabled;
extern shared_flag idle_cache_test_completed;
