// Test data.
#pragma once

#include "platform/types.h"

#include <span>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<u8>;

// Bytes that follow from `key` and repeat nowhere.
Bytes pattern(size_t size, u64 key);

inline Bytes copy_of(std::span<const u8> bytes)
{
    return {bytes.begin(), bytes.end()};
}

inline std::string text_of(std::span<const u8> bytes, size_t offset, size_t length)
{
    return {bytes.begin() + offset, bytes.begin() + offset + length};
}

} // namespace test
