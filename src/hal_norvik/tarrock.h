// The register windows of the cache adapter's ASIC.
#pragma once

#include "wire/cache_adapter.h"

// All null without a cache adapter.
extern u8* tarrock_reg[TARROCK_WINDOW_COUNT];

// Whether the windows are mapped. The firmware does not drive a cache adapter yet, so they never are.
bool init_tarrock_regs();
