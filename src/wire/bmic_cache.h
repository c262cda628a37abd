// The buffers of the BMIC commands of the controller's settings and its cache: the controller parameters, the cache
// configuration that SET CACHE sends and SENSE CACHE answers, and the flush request. Little-endian, unaligned where
// the host tools put a field off its natural place.
#pragma once

#include "wire/endian.h"

// SENSE_CTLR_PARAMS and SET_CTLR_PARAMS.
struct controller_parameters {
    u8 ris_1070;
    u8 validate_command_lists;
    u8 reserved_2[3];
    u8 misc_cfg_flags;
    le<u16> max_drive_queue_depth;
    le<u16> elevator_limit;
    u8 disable_elevator;
    u8 force_scan_complete; // non-zero: every unit's surface scan is marked complete
    u8 reserved_12[2];
    u8 rebuild_priority;
    u8 expand_priority;
    u8 reserved_16;
    u8 host_prefetch_disabled; // reported; it cannot be changed
    u8 ris_1020[64];
    u8 reserved_82[32];
    u8 nvram_331;
    u8 ris_1080; // reported as 0
    le<u32> ris_1088;
    u8 post_prompt_timeout;
    u8 auto_drive_slamming;
    u8 device_path_selection_method; // reported as 0
    u8 nvram_flags;
    u8 cache_nvram_flags;
    u8 drive_cfg_flags; // DCF_* of the configuration
    u8 reserved_126[5];
    u8 coalesce_max;
    le<u32> coalesce_delay;
    u8 reserved_136[4];
    u8 nvram_399[16];
    u8 primary_boot_unit_id[16];
    u8 secondary_boot_unit_id[16];
    le<u32> buffer_length;
    le<u16> ram_drive_number;
    le<u16> ram_drive_mb;
    le<u32> more_cfg_flags;
    le<u32> more_nvram_flags;
};
static_assert(sizeof(controller_parameters) == 204);
static_assert(offsetof(controller_parameters, ris_1020) == 18 && offsetof(controller_parameters, nvram_331) == 114);
static_assert(offsetof(controller_parameters, ris_1088) == 116 &&
              offsetof(controller_parameters, drive_cfg_flags) == 125);
static_assert(offsetof(controller_parameters, coalesce_max) == 131 &&
              offsetof(controller_parameters, nvram_399) == 140);
static_assert(offsetof(controller_parameters, buffer_length) == 188 &&
              offsetof(controller_parameters, more_nvram_flags) == 200);

// The header of SET CACHE's buffer and of SENSE CACHE's reply.
struct cache_config_header {
    le<u32> disabled_map; // units 0 to 31, when there is no extended map
    le<u16> mbytes_for_read_cache;
    le<u16> mbytes_for_write_cache;
    u8 disable_flag;
    le<u16> extended_map_offset; // in the buffer; 0: none
    le<u16> word_11;
    le<u16> word_13;
    u8 cache_cfg_flags;
    le<u32> dword_16;
    le<u16> extended_map_bits;
    u8 reserved_22[2];
    le<u32> header_length; // of the header that the host filled in
    le<u32> more_cache_cfg_flags;
};
static_assert(sizeof(cache_config_header) == 32);
static_assert(offsetof(cache_config_header, extended_map_offset) == 9 && offsetof(cache_config_header, word_13) == 13);
static_assert(offsetof(cache_config_header, cache_cfg_flags) == 15 && offsetof(cache_config_header, dword_16) == 16);
static_assert(offsetof(cache_config_header, header_length) == 24);

// From these header lengths on, the host's flag words are taken.
constexpr u32 CACHE_HEADER_WITH_CFG_FLAGS = 28;
constexpr u32 CACHE_HEADER_WITH_MORE_CFG_FLAGS = 32;
constexpr u32 CACHE_EXTENDED_MAP_BYTES = 8; // of 64 units

// FLUSH_CACHE.
struct flush_cache_request {
    u8 disable_flag; // 0 or 1: whether the cache stays off afterwards
    u8 system_power_action;
    u8 reserved[30];
};
static_assert(sizeof(flush_cache_request) == 32);

// flush_cache_request::system_power_action
enum : u8 {
    POWER_ACTION_NONE = 0,
    POWER_ACTION_SPIN_DOWN_A = 4,
    POWER_ACTION_SPIN_DOWN_B = 6,
};
