/*
 * Gives the hardware layer its memory functions; a pool number above MEM_SHRAM yields null, and
 * freeing into it does nothing.
 */
#include "halapi/callouts.h"

#include "resource/memory_pools.h"

hal_callouts HAL_CO;

u32 HAL_CO_Init(hal_callouts& callouts)
{
    callouts = {HAL_CO_AllocMem, HAL_CO_FreeMem};
    return 0;
}

void* HAL_CO_AllocMem(u8 pool, u32 size)
{
    return pool <= MEM_SHRAM ? __mem_alloc(static_cast<mem_pool>(pool), MEM_NO_WAIT, size) : nullptr;
}

void HAL_CO_FreeMem(u8 pool, void* memory)
{
    if (pool <= MEM_SHRAM)
        __mem_free(static_cast<mem_pool>(pool), memory);
}
