/*
 * Works out the expected bytes of an LFSR fill, one 128-bit state for every 16 bytes.
 */
#include "tests/support/lfsr.h"

#include <algorithm>
#include <cstring>

namespace test {

std::vector<u8> lfsr_bytes(u64 low, u64 high, size_t size, bool inverted)
{
    std::vector<u8> bytes(size);
    for (size_t at = 0; at < size; at += 16) {
        // Inversion touches the output alone; the state steps on uninverted.
        const u64 words[2] = {inverted ? ~low : low, inverted ? ~high : high};
        // A size of 20 copies 16 bytes, then 4.
        std::memcpy(&bytes[at], words, std::min<size_t>(16, size - at));
        u64 t = low;
        const u64 s = high;
        t ^= t << 23;
        t ^= t >> 17;
        t ^= s ^ (s >> 26);
        low = s;
        high = t;
    }
    return bytes;
}

} // namespace test
