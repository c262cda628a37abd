// Stand-in: a controller without the cache's status policy, restart and backup power. Nothing is ever restored, the
// cache is never enabled, and the backup power is never switched.
#include "cache/cache.h"

#include "cache/backup_power.h"
#include "cache/host_path.h"
#include "cache/module.h"
#include "cache/status_policy.h"
#include "ris/ris.h"

u8 cache_erase_flash_memory()
{
    return 0;
}

void turn_batteries_off_if_cache_empty() {}

bool cache_restore_pending()
{
    return false;
}

// There is no module to keep it in.
void cache_store_update_count(u32 /*count*/) {}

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

void cache_module_start(u32 /*sensor_flag*/, u32 /*sensor_location*/) {}

bool ecc_error_needs_logging;

// Without a cache no memory carries its signature.
bool check_cache_id()
{
    return false;
}

// Without a cache there is no error log to keep.
void log_parity_error(u32, u32, u32) {}
bool idle_cache_test_enabled;

// Without a cache there is no backup power to watch.
void check_batteries() {}

// Not reached: without cache memory the IDLE task is never asked to test it.
void initialize_cache_LFSR() {}

// The cache stays disabled.
void update_cache_status() {}

bool allow_caching_despite_fbwc_state()
{
    return false;
}

// Without the backup power's control, it is never switched.
void turn_batteries_on() {}
void turn_batteries_off() {}
