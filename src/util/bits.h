// Small arithmetic on sizes and bit maps.
#pragma once

#include "platform/types.h"

#include <bit>

constexpr u32 KIB = 1024;
constexpr u32 MIB = 1024 * KIB;
constexpr u32 SECTOR_SIZE = 512;

// <algorithm> and <iterator> are too heavy to include everywhere for the sake of these three.
template <typename T>
constexpr T min(T a, T b)
{
    return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, T b)
{
    return a < b ? b : a;
}

template <typename T, size_t N>
constexpr u32 count_of(const T (&)[N])
{
    return N;
}

template <typename T>
constexpr T divide_up(T value, std::type_identity_t<T> divisor)
{
    return value / divisor + (value % divisor != 0);
}

template <typename T>
constexpr T round_up(T value, std::type_identity_t<T> multiple)
{
    return divide_up(value, multiple) * multiple;
}

// Rounded down; 0 of nothing.
constexpr u32 percent_of(u32 part, u32 whole)
{
    return whole == 0 ? 0 : static_cast<u32>(u64{part} * 100 / whole);
}

// The mask of one bit of a 32-bit map. A number beyond the map, such as "no drive", gives the empty mask.
constexpr u32 bit(u32 number)
{
    return number < 32 ? u32{1} << number : 0;
}

constexpr bool has_bit(u64 map, u32 number)
{
    return number < 64 && (map >> number & 1) != 0;
}

// The numbers of a map's set bits, lowest first: for (u8 drive : set_bits(map)).
class set_bits {
public:
    constexpr explicit set_bits(u64 map) : rest_(map) {}

    constexpr set_bits begin() const { return *this; }
    constexpr set_bits end() const { return set_bits(0); }
    constexpr u8 operator*() const { return static_cast<u8>(std::countr_zero(rest_)); }
    constexpr void operator++() { rest_ &= rest_ - 1; }
    constexpr bool operator==(const set_bits&) const = default;

private:
    u64 rest_;
};
