// The integer types and error numbers that the kernel and its modules share.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = unsigned long long; // always "%ll" in a format
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = long long;
using std::size_t;
using std::uintptr_t;

// An address as a device sees it. Never equal to the pointer to the same memory.
using bus_address = u64;

// Kernel services and driver entries return these negated.
enum kernel_error : int {
    ERR_PERM = 1,
    ERR_NOENT = 2,
    ERR_INTR = 4,
    ERR_IO = 5,
    ERR_AGAIN = 11,
    ERR_NOMEM = 12,
    ERR_FAULT = 14,
    ERR_BUSY = 16,
    ERR_NODEV = 19,
    ERR_INVAL = 22,
    ERR_NOTTY = 25,
    ERR_NOSYS = 38,
    ERR_NODATA = 61,
    ERR_NOIOCTLCMD = 515,
};
