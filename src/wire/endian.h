// Integers as they lie in a byte layout: in a fixed byte order, at any alignment.
//
// A record made of u8, be<> and le<> has no padding, so its declaration is its layout.
#pragma once

#include "platform/types.h"

#include <bit>

static_assert(std::endian::native == std::endian::little);

template <typename T, std::endian Order, size_t Bytes = sizeof(T)>
struct wire_integer {
    u8 bytes[Bytes];

    wire_integer() = default;
    constexpr wire_integer(T value)
    {
#pragma GCC unroll 8
        for (size_t i = 0; i < Bytes; i++)
            bytes[place(i)] = static_cast<u8>(static_cast<u64>(value) >> (8 * i));
    }

    constexpr operator T() const
    {
        u64 value = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < Bytes; i++)
            value |= u64{bytes[place(i)]} << (8 * i);
        return static_cast<T>(value);
    }

    // For places that do not convert by themselves, such as the arguments of a print.
    constexpr T get() const
    {
        return *this;
    }

    constexpr wire_integer& operator|=(T bits)
    {
        return *this = static_cast<T>(get() | bits);
    }
    constexpr wire_integer& operator&=(T bits)
    {
        return *this = static_cast<T>(get() & bits);
    }
    constexpr wire_integer& operator+=(T amount)
    {
        return *this = static_cast<T>(get() + amount);
    }
    constexpr wire_integer& operator-=(T amount)
    {
        return *this = static_cast<T>(get() - amount);
    }

private:
    static constexpr size_t place(size_t i)
    {
        return Order == std::endian::little ? i : Bytes - 1 - i;
    }
};

// The second argument is for the odd widths: be<u32, 3> is a 24-bit field.
template <typename T, size_t Bytes = sizeof(T)>
using be = wire_integer<T, std::endian::big, Bytes>;
template <typename T, size_t Bytes = sizeof(T)>
using le = wire_integer<T, std::endian::little, Bytes>;

// Reads or writes a buffer as a layout. The caller has checked that the buffer is long enough.
template <typename Layout>
Layout& view_as(void* bytes)
{
    static_assert(alignof(Layout) == 1, "a layout is made of u8, be<> and le<>");
    return *static_cast<Layout*>(bytes);
}

template <typename Layout>
const Layout& view_as(const void* bytes)
{
    static_assert(alignof(Layout) == 1, "a layout is made of u8, be<> and le<>");
    return *static_cast<const Layout*>(bytes);
}
