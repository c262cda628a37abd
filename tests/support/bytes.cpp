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

} // namespace test
