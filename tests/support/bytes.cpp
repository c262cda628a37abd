#include "tests/support/bytes.h"

#include "sim/devices/random.h"

#include <cstring>

namespace test {

Bytes pattern(size_t size, u64 key)
{
    sim::Random random(key * 0x1000193);
    Bytes bytes(size);
    for (size_t done = 0; done < size; done += sizeof(u64)) {
        const u64 word = random.next();
        std::memcpy(&bytes[done], &word, std::min(sizeof(word), size - done));
    }
    return bytes;
}

Bytes lfsr_bytes(u64 low, u64 high, size_t size, bool inverted)
{
    Bytes bytes(size);
    for (size_t at = 0; at < size; at += 16) {
        const u64 words[2] = {inverted ? ~low : low, inverted ? ~high : high};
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
