// Stand-in: a controller without a write-back cache. Host reads and writes go straight to the drives, nothing is ever
// parked, flushed or restored, and the cache is always at rest.
#include "cache/cache.h"

#include "cache/cache_setup.h"
#include "cache/host_path.h"
#include "cache/module.h"
#include "cache/records.h"
#include "log/lockup.h"
#include "ris/ris.h"

// Never enabled, and so all zeros.
cache_record cache;

bool cache_enabled()
{
    return false;
}

bool cache_has_read_lines()
{
    return false;
}

// Not reached while cache_enabled() is false; should it be, the request goes on to the drives.
u8 cache_process_host_request(logical_request& /*request*/, unit_config& /*layout*/)
{
    return 0;
}

// Requests of the cache's own kinds are never made, so none completes. A completion of one would mean that a request
// was taken for the cache's that is not: a broken invariant, not something to pass over.
void cache_dma_complete(logical_request& /*request*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

void cache_write_through_complete(logical_request& /*request*/) {}

void read_fill_complete(logical_request& /*request*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

void flush_request_complete(logical_request& /*request*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

bool cache_queue_flush_retry(logical_request& /*request*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

bool cache_flush_retries_waiting()
{
    return false;
}

bool cache_retries_ready()
{
    return false;
}

void dispatch_flush_retries() {}

void dispatch_cache_retries() {}

void cache_let_flush_run() {}

bool cache_power_up_flush()
{
    return false;
}

u8 cache_erase_flash_memory()
{
    return 0;
}

bool cache_wrong_configuration_signature()
{
    return false;
}

bool cache_cease_requested()
{
    return false;
}

void cache_clear_cease_request() {}

bool cease_cache_activity(bool /*send_retries*/)
{
    return true;
}

void invalidate_cache() {}

void turn_batteries_off_if_cache_empty() {}

bool cache_retry_waits_for_flush()
{
    return false;
}

void check_flush_prioritization_needed(logical_request& /*flush*/) {}

bool is_read_cache_addr(bus_address /*address*/)
{
    return false;
}

void invalidate_cache_for_volume(u32 /*unit*/) {}

void reset_flush_errors() {}

void cache_stop_flushing() {}

bool cache_restore_pending()
{
    return false;
}

// There is no module to keep it in.
void cache_store_update_count(u32 /*count*/) {}

// Without a cache no dirty line survives a restart.
u8 powerup_flush_needed()
{
    return 0;
}

bool cache_data_is_waiting()
{
    return false;
}

// Without cache memory there is no metadata area to write the signature into.
u32 write_config_signature()
{
    return 0;
}

// Without a configuration there is nothing to disagree with; without cache memory no module holds this configuration.
bool configuration_sig_match()
{
    return global_ris == nullptr;
}

void cache_compare_update_count() {}

// Without a cache no memory carries its signature.
bool check_cache_id()
{
    return false;
}

bool idle_cache_test_enabled;

// There is no cache to build.
void initialize_cache() {}

u32 initialize_cache(u16 /*read_MiB*/, u16 /*write_MiB*/, u32 /*disabled_low*/, u32 /*disabled_high*/)
{
    return 0;
}

// No line holds data of a failed volume, and none is ever taken into use to have memory errors.
void invalidate_cache_for_all_failed_volumes() {}
void track_ecc_errors(u32 /*line*/) {}

// Without a write cache no dirty data explains a difference between two copies.
bool check_inconsistency_expected_due_to_new_dirt(u8 /*unit*/, u64 /*block*/, u32 /*count*/)
{
    return false;
}
