// What the cache adapter's engine writes for an LFSR fill, worked out apart from the engine and from the firmware.
#pragma once

#include "platform/types.h"

#include <vector>

namespace test {

// The engine's sequence as its documentation gives it: a xorshift of 128 bits from the seed (`low`, `high`), each state
// stored low word first before the next step, or its complement.
std::vector<u8> lfsr_bytes(u64 low, u64 high, size_t size, bool inverted);

} // namespace test
