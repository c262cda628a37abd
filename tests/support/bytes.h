// Test data.
#pragma once

#include "platform/types.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using Bytes = std::vector<u8>;

// Bytes that follow from `key` and repeat nowhere.
Bytes pattern(size_t size, u64 key);

inline Bytes copy_of(std::span<const u8> bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Writes a fixed-width text field, which has no terminator.
inline void put_text(u8* to, std::string_view text)
{
    std::copy(text.begin(), text.end(), to);
}

inline std::string text_of(std::span<const u8> bytes, size_t offset, size_t length)
{
    return {bytes.begin() + offset, bytes.begin() + offset + length};
}

} // namespace test
