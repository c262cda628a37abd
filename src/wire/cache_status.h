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
