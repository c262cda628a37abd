// Stand-in: a controller without the cache's restart and backup power. Nothing is ever restored, the metadata area is
// never written, and the backup power is never switched.
#include "cache/cache.h"

#include "cache/backup_power.h"
#include "cache/host_path.h"
#include "cache/restart.h"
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

// Without a cache no memory carries its signature.
bool check_cache_id()
{
    return false;
}

bool idle_cache_test_enabled;

// Without cache memory there is no metadata area to sign.
bool initialize_cache_signatures()
{
    return false;
}

// Without the backup power's control, it is never switched.
void turn_batteries_on() {}
void turn_batteries_off() {}
void clear_restore_brownout() {}
