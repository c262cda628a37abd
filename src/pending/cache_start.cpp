// Stand-in: a controller without cache memory. Its cache starts with nothing to lay out, holds nothing, and has no
// flush to run: the flush task only waits for the end.
#include "cache/backup_power.h"
#include "cache/host_path.h"
#include "cache/module.h"
#include "cache/restart.h"
#include "log/log.h"
#include "os/event_group.h"
#include "os/task_id.h"

void Flush_Task()
{
    while (!thread_exit())
        OS_event_flags_get(OS_EVENT_CACHE_WAIT);
}

u32 Cache_PreInit()
{
    UART_Print("Pre-initializing Cache Controller\n");
    return 0;
}

void cache_hold_flush() {}

void cache_init(bool /*at_discovery*/) {}

u32 DirtyQLength()
{
    return 0;
}

u32 cache_flush_requests_pending()
{
    return 0;
}

// Without cache memory there is no metadata area to sign.
bool initialize_cache_signatures()
{
    return false;
}

// Nothing is restored or kept, so the backup power is never switched on and the marker never set.
void turn_batteries_on() {}
void turn_batteries_off() {}
void clear_restore_brownout() {}
