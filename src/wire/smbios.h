// The server's SMBIOS tables, and the two of the board maker's own structures that describe the controller's memory.
#pragma once

#include "wire/endian.h"

constexpr bus_address SMBIOS_AREA_START = 0xF0000;
constexpr u32 SMBIOS_AREA_SIZE = 0x10000;
constexpr u32 SMBIOS_ANCHOR_ALIGNMENT = 16;

struct smbios_entry_point {
    char anchor[4]; // "_SM_"
    u8 checksum;
    u8 length;
    u8 major;
    u8 minor;
    le<u16> largest_structure;
    u8 revision;
    u8 formatted[5];
    char inner_anchor[5]; // "_DMI_"
    u8 inner_checksum;
    le<u16> table_length;
    le<u32> table_address;
    le<u16> structure_count;
    u8 bcd_revision;
};
static_assert(sizeof(smbios_entry_point) == 31 && offsetof(smbios_entry_point, table_address) == 0x18);

enum smbios_type : u8 {
    SMBIOS_TYPE_BIOS = 0,
    SMBIOS_TYPE_END = 127,
    SMBIOS_TYPE_FEATURES = 219,
    SMBIOS_TYPE_RESERVED_MEMORY = 229,
};

// `length` bytes from here on are fields; then come strings, ended by two zero bytes.
struct smbios_header {
    u8 type;
    u8 length;
    le<u16> handle;
};

constexpr u8 SMBIOS_FEATURE_CACHE_MODULE = 0x08;

struct smbios_features {
    smbios_header header;
    u8 other[12];
    u8 misc_features;
    u8 reserved[3];
};
static_assert(sizeof(smbios_features) == 20);

constexpr u32 SMBIOS_SIZE_IN_KIB = 0x80000000;

// A reserved-memory structure is a header and these. The first of them is not the controller's.
struct smbios_memory_entry {
    char signature[4];
    le<u64> address;
    le<u32> size;
};
static_assert(sizeof(smbios_memory_entry) == 16);
