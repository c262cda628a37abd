// The plain sum of a buffer's bytes.
#pragma once

#include "platform/types.h"

inline u32 byte_checksum(const void* buffer, u32 length)
{
    const auto* bytes = static_cast<const u8*>(buffer);
    u32 sum = 0;
    for (u32 i = 0; i < length; i++)
        sum += bytes[i];
    return sum;
}
