// Stand-in: a controller without cache memory. Its cache starts with nothing to lay out and holds nothing.
#include "cache/host_path.h"
#include "cache/module.h"
#include "log/log.h"

void cmm_init() {}

u32 Cache_PreInit()
{
    UART_Print("Pre-initializing Cache Controller\n");
    return 0;
}

void cache_init(bool /*at_discovery*/) {}

bool cache_board_present()
{
    return false;
}

u32 cache_module_size_MiB()
{
    return 0;
}

void cache_module_init(u32 /*options*/) {}
