// Stand-in: a controller without a write-back cache to configure. SET CACHE is refused, SENSE CACHE answers a cache
// that is not configured, and a flush has nothing to write.
#include "cache/configuration.h"
#include "core/host_copy.h"
#include "resource/logical_request.h"
#include "wire/bmic_cache.h"

u32 cache_set_configuration(const cache_configuration& /*configuration*/)
{
    constexpr u32 REFUSED = 4;
    return REFUSED;
}

void bmic_sense_cache_status_onboard(logical_request& request)
{
    constexpr u32 REPLY_SIZE = 280;
    u8 reply[REPLY_SIZE] = {};
    reinterpret_cast<cache_config_header*>(reply)->disable_flag = 1;
    copy_to_host(request, reply, REPLY_SIZE);
}

u32 flush_write_cache(u8 /*keep_disabled*/)
{
    return 0;
}
