// The header of SET CACHE's buffer and of SENSE CACHE's reply. Little-endian, unaligned where the host tools put a
// field off its natural place.
#pragma once

#include "wire/endian.h"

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
