// Pseudo-random numbers for tests and test patterns; not for secrets.
#pragma once

#include "platform/types.h"

void random_seed(u32 seed);
// 15 bits. The same seed gives the same sequence.
u32 random_next();

// These also stir in the low-power timer.
u32 rand32();
u64 rand64();
