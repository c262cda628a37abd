// The factory's records in the NVRAMs of the board and of the cache module: resource-data items in one or two blocks
// of 128 bytes, of which the first block that passes its check is taken. They give the board's or the module's serial
// number, the controller's WWID and the hardware revision.
#include "bmic/factory_data.h"

#include "hal_norvik/i2c_device.h"
#include "hw/board.h"
#include "log/log.h"
#include "pal/api.h"
#include "platform/string.h"
#include "util/bits.h"

char board_serial_number[16];
char cache_serial_number[16];
u8 host_i2c_autorev;
u8 cache_i2c_autorev;

namespace {

constexpr u32 BLOCK_SIZE = 128;
constexpr u32 SERIAL_KEPT = 15;
constexpr u32 WWID_KEPT = 8;
constexpr u32 MANUFACTURING_KEPT = 13;

constexpr u8 LARGE_ITEM = 0x80;
constexpr u8 SMALL_NAME_SHIFT = 3;
constexpr u8 SMALL_NAME_MASK = 0x0F;
constexpr u8 SMALL_LENGTH_MASK = 0x07;
constexpr u8 LARGE_NAME_MASK = 0x7F;
constexpr u8 KEYWORD_MASK = 0x3F;

enum : u8 {
    ITEM_REVISION = 0x0E, // small
    ITEM_END = 0x0F,      // small
    ITEM_MANUFACTURING = 4,
    ITEM_KEYWORDS = 13,
};

enum : u8 {
    KEY_MARKER = 0x3B, // ends the item 6 bytes after its tag; the check starts at byte 6
    KEY_WWID = 0x3C,
    KEY_SERIAL = 0x3D,
};
constexpr u32 MARKER_ITEM_END = 6;

struct walk_result {
    bool good = false;
    u8 revision = 0;
    char manufacturing[MANUFACTURING_KEPT + 1] = {};
};

void copy_keyword(const u8* data, u32 length, u8 key, char* serial, u32 index)
{
    if (key == KEY_WWID) {
        u8 wwid[WWID_KEPT] = {};
        vmk_Memcpy(wwid, data, min(length, WWID_KEPT));
        vmk_Memcpy(&wwid_number, wwid, sizeof(wwid));
    } else if (key == KEY_SERIAL) {
        vmk_Memcpy(serial, data, min(length, SERIAL_KEPT));
        UART_Print(index == I2C_HOST_NVRAM ? "Board SN=%s\n" : "DIMM SN=%s\n", serial);
    }
}

// The keyword records of a large item 13, from `at` to `end`. Returns where the item ends.
u32 walk_keywords(const u8* block, u32 at, u32 end, char* serial, u32 index, u32& check_start)
{
    const u32 tag = at - 3;
    while (at + 3 <= end) {
        const u8 key = block[at] & KEYWORD_MASK;
        const u32 length = block[at + 1] | u32{block[at + 2]} << 8;
        const u32 data = at + 3;
        if (key == KEY_MARKER) {
            check_start = MARKER_ITEM_END;
            return tag + MARKER_ITEM_END;
        }
        if (data + length > end)
            break;
        copy_keyword(block + data, length, key, serial, index);
        at = data + length;
    }
    return end;
}

walk_result walk_block(const u8* block, char* serial, u32 index)
{
    walk_result result;
    vmk_Memset(serial, ' ', SERIAL_KEPT);
    u32 check_start = 0;
    u32 at = 0;
    while (at < BLOCK_SIZE) {
        const u8 tag = block[at];
        if (!(tag & LARGE_ITEM)) {
            const u8 name = (tag >> SMALL_NAME_SHIFT) & SMALL_NAME_MASK;
            const u32 length = tag & SMALL_LENGTH_MASK;
            const u32 end = at + 1 + length;
            if (end > BLOCK_SIZE)
                return result;
            if (name == ITEM_REVISION && length > 0)
                result.revision = block[at + 1] != 0 || length < 2 ? block[at + 1] : block[at + 2];
            if (name == ITEM_END) {
                u8 sum = 0;
                for (u32 i = check_start; i <= at; i++)
                    sum = static_cast<u8>(sum + block[i]);
                result.good = sum == 0;
                return result;
            }
            at = end;
            continue;
        }
        if (at + 3 > BLOCK_SIZE)
            return result;
        const u8 name = tag & LARGE_NAME_MASK;
        const u32 length = block[at + 1] | u32{block[at + 2]} << 8;
        const u32 data = at + 3;
        const u32 end = data + length;
        if (end > BLOCK_SIZE)
            return result;
        if (name == ITEM_KEYWORDS) {
            at = walk_keywords(block, data, end, serial, index, check_start);
            continue;
        }
        if (name == ITEM_MANUFACTURING)
            vmk_Memcpy(result.manufacturing, block + data, min(length, MANUFACTURING_KEPT));
        at = end;
    }
    return result;
}

} // namespace

void parse_factory_nvram_data(u32 index, const void* image)
{
    const u8* bytes = static_cast<const u8*>(image);
    char* serial = nullptr;
    u32 first_block = 0;
    u32 blocks = 0;
    if (index == I2C_HOST_NVRAM) {
        serial = board_serial_number;
        blocks = 2;
    } else if (index == I2C_CACHE_NVRAM) {
        serial = cache_serial_number;
        first_block = 1;
        blocks = 1;
    } else {
        return;
    }
    walk_result result;
    for (u32 block = first_block; block < first_block + blocks; block++) {
        result = walk_block(bytes + block * BLOCK_SIZE, serial, index);
        if (result.good)
            break;
    }
    if (!result.good)
        return;
    if (index == I2C_HOST_NVRAM) {
        host_i2c_autorev = result.revision;
        UART_Print("PASSED: Mfg NVRAM is valid. Autorev=%u\n", result.revision);
        if (result.manufacturing[0] == 'v')
            UART_Print("  Board build Mfg string %s\n", result.manufacturing);
    } else {
        cache_i2c_autorev = result.revision;
        UART_Print("DIMM HW Revision = 0x%X\n", result.revision);
    }
}
