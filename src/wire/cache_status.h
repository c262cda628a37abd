// SENSE CACHE's reply: the configuration header that SET CACHE also sends, then the cache's state, its backup power,
// the cache module's NVRAM counters and memory error log, and the 64-unit maps. Little-endian, 280 bytes.
#pragma once

#include "wire/bmic_cache.h"
#include "wire/nvram.h"

struct cache_status_reply {
    cache_config_header header;
    le<u32> status;
    le<u16> disable_code;
    le<u16> total_memory_mbytes;
    le<u16> battery_count;
    le<u16> battery_status; // charged units, a bit each
    le<u16> nvram_read_errors;
    le<u16> nvram_write_errors;
    u8 ecc_log[CACHE_ECC_LOG_ENTRIES * 8]; // as the cache module's NVRAM holds it
    u8 reserved_144[64];
    le<u16> failed_batteries;
    u8 board_present;
    le<u32> failure_map; // units 0 to 31
    u8 ecc_log_entries;
    u8 nvram_load_status;
    u8 byte_217;
    le<u16> non_backed_mbytes;
    u8 reserved_220;
    u8 cache_hw_rev;
    le<u16> cache_module_mbytes;
    u8 reserved_224[4];
    le<u16> installed_batteries;
    u8 cache_support_flags;
    u8 reserved_231;
    u8 detailed_batt_status[16];
    u8 fbwc_hw_status[8];
    le<u64> extended_cache_disabled_unit_map;
    le<u64> extended_cache_failure_map;
    u8 reserved_272[8];
};
static_assert(sizeof(cache_status_reply) == 280);
static_assert(offsetof(cache_status_reply, status) == 0x20 && offsetof(cache_status_reply, ecc_log) == 0x30);
static_assert(offsetof(cache_status_reply, failed_batteries) == 0xD0 &&
              offsetof(cache_status_reply, failure_map) == 0xD3);
static_assert(offsetof(cache_status_reply, non_backed_mbytes) == 0xDA &&
              offsetof(cache_status_reply, cache_hw_rev) == 0xDD);
static_assert(offsetof(cache_status_reply, installed_batteries) == 0xE4 &&
              offsetof(cache_status_reply, detailed_batt_status) == 0xE8);
static_assert(offsetof(cache_status_reply, fbwc_hw_status) == 0xF8 &&
              offsetof(cache_status_reply, extended_cache_disabled_unit_map) == 0x100);

// The constant words of the reply's header: where the extended maps lie, how long the reply and its header are.
constexpr u16 CACHE_REPLY_DISABLED_MAP_OFFSET = offsetof(cache_status_reply, extended_cache_disabled_unit_map);
constexpr u16 CACHE_REPLY_FAILURE_MAP_OFFSET = offsetof(cache_status_reply, extended_cache_failure_map);
constexpr u32 CACHE_REPLY_SIZE = sizeof(cache_status_reply);
constexpr u16 CACHE_REPLY_MAP_BITS = 64;
constexpr u32 CACHE_REPLY_HEADER_LENGTH = 256;
constexpr u8 CACHE_REPLY_BYTE_217 = 10;
constexpr u8 CACHE_SUPPORT_FLAGS = 0x1C;

// The disable code, as SENSE CACHE reports it. From CACHE_PERSISTENT_CODES on, a code is stored in the configuration
// and raised again at the next start.
enum cache_disable_code : u16 {
    CACHE_OFF_WRONG_SIGNATURE = 0,
    CACHE_OFF_BATTERIES_NOT_CHARGED = 1,
    CACHE_OFF_HOST_FLUSH = 2,
    CACHE_OFF_TEMPORARILY = 3, // reconfiguring, a flash erase pending, a drain or a component flash
    CACHE_OFF_NO_MEMORY = 4,
    CACHE_OFF_MEMORY_LENT = 5,
    CACHE_OFF_SUPERCAP_CHARGING = 12,
    CACHE_OFF_FLASH_ERASE_RUNNING = 13,
    CACHE_PERSISTENT_CODES = 16,
    CACHE_OFF_MEMORY_READ_ERROR = 17,
    CACHE_OFF_MEMORY_WRITE_ERROR = 18,
    CACHE_OFF_STORED_19 = 19,
    CACHE_OFF_TOO_MANY_RETIRED_LINES = 20,
    CACHE_OFF_STORED_21 = 21,
    CACHE_OFF_BATTERY_REMOVED = 22,
    CACHE_OFF_TOO_FEW_BATTERIES = 23,
    CACHE_OFF_UNSUPPORTED_MODULE = 24,
    CACHE_OFF_FBWC_TOO_FEW_CAPACITORS = 26,
    CACHE_OFF_FLASH_BACKUP_FAILED = 27,
    CACHE_OFF_FLASH_RESTORE_FAILED = 28,
    CACHE_OFF_FBWC_FATAL_ERROR = 29,
    CACHE_OFF_SUPERCAP_CHARGE_ERROR = 30,
    CACHE_OFF_NO_COMPATIBLE_MODULE = 31,
    CACHE_CODE_NONE_STORED = 255, // reported while enabled with a stored code below 16
};

// The status word of SENSE CACHE
enum : u32 {
    CACHE_STATUS_ENABLED = 0x1,
    CACHE_STATUS_TEMPORARY_CODE = 0x2,
    CACHE_STATUS_PERSISTENT_CODE = 0x4,
    CACHE_STATUS_DIRTY_FOUND = 0x8,
    CACHE_STATUS_DATA_AT_RISK = 0x10,
    CACHE_STATUS_OBSOLETE_DISCARDED = 0x80,
    CACHE_STATUS_LINES_STUCK = 0x100,
    CACHE_STATUS_HALF_LINES_STUCK = 0x200,
    CACHE_STATUS_LINES_RETIRED = 0x400,
    CACHE_STATUS_DATA_LOST = 0x800,
    CACHE_STATUS_SIZE_CHANGED = 0x1000,
    CACHE_STATUS_BATT_BIT_STUCK = 0x4000,
    CACHE_STATUS_FLASH_BACKED = 0x10000,
    CACHE_STATUS_FLASH_ABSENT = 0x20000,
    CACHE_STATUS_NO_COMPATIBLE_MODULE = 0x80000,
    CACHE_STATUS_MEMORY_ERROR = 0x40000000,
};
