// What the hardware layer asks of the firmware: memory, from LPRAM or SHRAM.
#pragma once

#include "platform/types.h"

struct hal_callouts {
    void* (*alloc_mem)(u8 pool, u32 size);
    void (*free_mem)(u8 pool, void* memory);
};

extern hal_callouts HAL_CO;

u32 HAL_CO_Init(hal_callouts& callouts);
// Null when LPRAM is exhausted, or the pool is neither of the two.
void* HAL_CO_AllocMem(u8 pool, u32 size);
void HAL_CO_FreeMem(u8 pool, void* memory);

// Before the power goes, tells a flash-backed cache module to expect it. Returns 0.
u32 HAL_CO_PowerStateChange(u32 state);

// Hands a line to the debug console, and answers as cli_pass_through_vendor does.
u32 HAL_CO_CLI_PassThrough(const char* text);
