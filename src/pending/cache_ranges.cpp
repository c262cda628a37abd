// Stand-in: a controller without a write-back cache. No range of a volume has lines in it, so nothing is to be dropped
// before the drives are read directly.
#include "cache/host_path.h"

u32 fill_lreq_cache_info(logical_request& /*request*/)
{
    return 0;
}

bool invalidate_cache_for_big_request(logical_request& /*request*/, u32 /*lines*/)
{
    return true;
}
