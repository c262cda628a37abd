// The one source of chance in a machine, so that a seed replays a run on any host.
#pragma once

#include "platform/types.h"

namespace sim {

class Random {
public:
    explicit Random(u64 seed) : seed_(seed), state_(seed) {}

    // Seed 0 stands for the plain run: whoever could choose an order by chance keeps the natural one.
    u64 seed() const { return seed_; }

    // SplitMix64.
    u64 next()
    {
        u64 value = state_ += 0x9E3779B97F4A7C15;
        value = (value ^ value >> 30) * 0xBF58476D1CE4E5B9;
        value = (value ^ value >> 27) * 0x94D049BB133111EB;
        return value ^ value >> 31;
    }

    u64 below(u64 limit) { return next() % limit; }
    u64 between(u64 lowest, u64 highest) { return lowest + below(highest - lowest + 1); }
    bool one_in(u64 chances) { return below(chances) == 0; }

private:
    u64 seed_;
    u64 state_;
};

} // namespace sim
