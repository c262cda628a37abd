// What the platform's option ROM leaves for the firmware at the start of the transfer buffer.
#pragma once

#include "wire/endian.h"

constexpr u32 OPTROM_MAGIC = 0xBAD0CAFE;
constexpr u8 OPTROM_CACHE_ADAPTER = 0x04;

struct optrom_region {
    le<u64> address;
    le<u32> size;
};

struct optrom_info {
    le<u32> magic;
    u8 reserved_4[2];
    u8 flags;
    u8 reserved_7[13];
    le<u32> cache_mem_size; // bytes
    le<u32> flash_status;
    le<u32> restore_time;
    optrom_region management_window;
    u8 reserved_44[20];
    u8 ocsd_control[12]; // an optrom_region
    le<u32> ocsd_argument;
    u8 reserved_80[16];
};
static_assert(sizeof(optrom_info) == 96 && offsetof(optrom_info, cache_mem_size) == 0x14);
