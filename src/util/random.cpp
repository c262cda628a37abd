// A linear congruential generator, and wider numbers built from it.
#include "util/random.h"

#include "hal_norvik/timer.h"
#include "platform/cpu.h"

namespace {

constexpr u32 MULTIPLIER = 1103515245;
constexpr u32 INCREMENT = 12345;
constexpr u32 RESULT_BITS = 15;
constexpr u32 RESULT_SHIFT = 16; // the low bits of the state have short periods

// Two callers at once may draw the same number, which does no harm.
u32 state = 1;

} // namespace

void random_seed(u32 seed)
{
    atomic_set(&state, seed);
}

u32 random_next()
{
    u32 next = atomic_read(&state) * MULTIPLIER + INCREMENT;
    atomic_set(&state, next);
    return next >> RESULT_SHIFT & ((1U << RESULT_BITS) - 1);
}

u32 rand32()
{
    u32 value = 0;
    for (u32 filled = 0; filled < 32; filled += RESULT_BITS)
        value = value << RESULT_BITS | random_next();
    return value ^ HAL_API_Timer_ReadLPTimer();
}

u64 rand64()
{
    u64 high = rand32();
    return high << 32 | rand32();
}
