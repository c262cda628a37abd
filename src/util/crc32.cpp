// CRC-32 by the reflected table method, eight bytes at a step: every save of the configuration sums up to 160 KiB.
#include "util/crc32.h"

#include "wire/endian.h"

namespace {

constexpr u32 REFLECTED_POLYNOMIAL = 0xEDB88320; // 0x04C11DB7 with its bits reversed
constexpr u32 STEP = sizeof(u64);

// remainder[n][b] is that of the byte b followed by n zero bytes.
struct crc_tables {
    u32 remainder[STEP][256];
};

consteval crc_tables make_tables()
{
    crc_tables made = {};
    for (u32 byte = 0; byte < 256; byte++) {
        u32 remainder = byte;
        for (auto& table : made.remainder) {
            for (u32 bit = 0; bit < 8; bit++)
                remainder = remainder >> 1 ^ ((remainder & 1) != 0 ? REFLECTED_POLYNOMIAL : 0);
            table[byte] = remainder;
        }
    }
    return made;
}

constexpr crc_tables tables = make_tables();

} // namespace

u32 crc32(const void* data, size_t length)
{
    const u8* next = static_cast<const u8*>(data);
    u32 crc = ~u32{0};
    for (; length >= STEP; length -= STEP, next += STEP) {
        u64 bytes = view_as<le<u64>>(next).get() ^ crc;
        crc = 0;
#pragma GCC unroll 8
        for (u32 i = 0; i < STEP; i++)
            crc ^= tables.remainder[STEP - 1 - i][static_cast<u8>(bytes >> 8 * i)];
    }
    for (; length > 0; length--, next++)
        crc = crc >> 8 ^ tables.remainder[0][static_cast<u8>(crc ^ *next)];
    return ~crc;
}

void crc32_init() {}

u32 ZMR_crc32(const void* /*data*/, size_t /*length*/)
{
    return 0;
}
