// What the host's cache commands ask of the cache: the configuration that SET CACHE builds from its buffer, the
// status that SENSE CACHE answers, and the flush.
#pragma once

#include "platform/types.h"

struct logical_request;

struct cache_configuration {
    u16 mbytes_for_read_cache;
    u16 mbytes_for_write_cache;
    u8 disable_flag; // 0 configure, 1 disable
    u8 cache_cfg_flags;
    u32 more_cache_cfg_flags;
    // Carried from the host's header as they came.
    u16 word_11;
    u16 word_13;
    u32 dword_16;
    // Volumes whose cache is off: 0 to 31 in the low word, and 32 to 63 in the high word of an extended map.
    bool extended_map;
    u32 disabled_map_low;
    u32 disabled_map_high;
};

// 0 done; otherwise the request status: 4 refused, 16 bad parameters.
u32 cache_set_configuration(const cache_configuration& configuration);
// Fills the SENSE CACHE reply and copies it to the host.
void bmic_sense_cache_status_onboard(logical_request& request);
// Writes every dirty line out; with `keep_disabled` the cache then stays off. 0, or CACHE_FLUSH_FAILED.
u32 flush_write_cache(u8 keep_disabled);
constexpr u32 CACHE_FLUSH_FAILED = 0xFFFFFFFF;
