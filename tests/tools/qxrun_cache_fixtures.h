// What the qxrun tests of the board with the cache adapter share: the board, data of a seed's own to write, the lines
// of many answers together, and the start that leaves the lines of two writes dirty at a cut.
#pragma once

#include "platform/types.h"
#include "tests/tools/qxrun_support.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace test {

inline const std::vector<std::string> CACHE_BOARD = {"--board", "sata+cache"};

// The same bytes for the same seed at every run.
inline std::string random_bytes(size_t size, u64 seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += sizeof(u64)) {
        const u64 word = random();
        std::memcpy(&bytes[at], &word, std::min(sizeof(word), size - at));
    }
    return bytes;
}

// The lines of every answer, in their order.
inline std::vector<std::string> all_lines(const std::vector<QxrunAnswer>& answers)
{
    std::vector<std::string> lines;
    for (const QxrunAnswer& answer : answers)
        lines.insert(lines.end(), answer.lines.begin(), answer.lines.end());
    return lines;
}

// A RAID 5 volume on three drives, made and started again so that the cache runs once the capacitor has charged.
inline constexpr char CACHED_VOLUME[] = "insert 0 disk0 blocks=204800\n"
                                        "insert 1 disk1 blocks=204800\n"
                                        "insert 2 disk2 blocks=204800\n"
                                        "on\n"
                                        "create 0 5 0,1,2\n"
                                        "off\n"
                                        "on\n"
                                        "wait 150\n";

// On the cached volume: two writes of data.bin, 32 KiB, acknowledged from the cache, and the power cut at the first
// drive write of their flush, which answers "error: power lost" in the first write or the wait. Their lines stay
// dirty in the backed memory.
inline constexpr char CUT_WITH_DIRTY_LINES[] = "cut 1\n"
                                               "write 0 0 data.bin\n"
                                               "write 0 64 data.bin\n"
                                               "wait 30\n";

} // namespace test
