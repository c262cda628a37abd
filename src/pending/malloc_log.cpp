// Stands in for the console's log of allocations: nothing switches it on, and it keeps nothing.
#include "cli/malloc_log.h"

u32 malloc_log_enabled;

void log_malloc(malloc_operation /*operation*/, mem_pool /*pool*/, u32 /*size*/, u32 /*caller*/, const void* /*block*/)
{
}
