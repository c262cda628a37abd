// The register windows of the cache adapter's ASIC.
#pragma once

#include "wire/cache_adapter.h"

// All null without a cache adapter.
extern u8* tarrock_reg[TARROCK_WINDOW_COUNT];

// Maps the windows from the platform record's register base, and binds the error registers. False without a cache
// adapter.
bool init_tarrock_regs();

// Any register of the ASIC, by its offset from the register base; null while its window is not mapped.
u8* tarrock_register(u32 offset);
