// The rows that say what this machine does without the module: a read of a cached file, a copy, and ISA-L's XOR.
#pragma once

#include "platform/types.h"

#include <vector>

namespace bench {

constexpr u64 PASS_BYTES = u64{256} << 20; // what each row moves in one pass
constexpr u32 XOR_SOURCES = 3;             // the data strips of a row of RAID 5 on 4 drives
constexpr u32 XOR_LENGTH = 64 * 512;       // one strip of 64 blocks

// The buffers of both XOR rows: the sources, then the parity. Aligned for vector loads.
struct XorBuffers {
    XorBuffers();
    ~XorBuffers();
    XorBuffers(const XorBuffers&) = delete;
    XorBuffers& operator=(const XorBuffers&) = delete;

    std::vector<void*> vectors;
};

void register_yardsticks();

} // namespace bench
