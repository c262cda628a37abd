// Stand-in: a controller without a flash-backed cache module in the cache's sight. The module's kind and its
// interrupt are not told.
#include "cache/flash_backup.h"

fbwc_module_kind fbwc_module()
{
    return FBWC_NO_MODULE;
}

bool fbwc_reports_by_interrupt()
{
    return false;
}

bool fbwc_interrupt_seen()
{
    return false;
}

u8 cache_module_nvram_flags()
{
    return 0;
}
