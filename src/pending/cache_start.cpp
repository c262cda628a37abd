// Stand-in: a controller whose cache is not started: nothing is laid out or restored at start.
#include "cache/host_path.h"
#include "log/log.h"

u32 Cache_PreInit()
{
    UART_Print("Pre-initializing Cache Controller\n");
    return 0;
}

void cache_init(bool /*at_discovery*/) {}
