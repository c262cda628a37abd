// What the hardware layer asks of the firmware: memory, from LPRAM or SHRAM.
#pragma once

#include "platform/types.h"

struct hal_callouts {
    void* (*alloc_mem)(u8 pool, u32 size);
    void (*free_mem)(u8 pool, void* memory);
};

extern hal_callouts HAL_CO;

u32 HAL_CO_Init(hal_callouts& callouts);
// Never waits. Null when the pool is exhausted, or is neither of the two.
void* HAL_CO_AllocMem(u8 pool, u32 size);
void HAL_CO_FreeMem(u8 pool, void* memory);
