// The buffers of the BMIC commands that change the configuration.
#pragma once

#include "wire/ris.h"

constexpr u16 CONFIG_FORMAT = 2;
// In a 32-bit field that has a 64-bit twin: the twin holds the value.
constexpr u32 CONFIG_SEE_U64 = 0xFFFFFFFF;

// config_buffer::cfg_flags
enum : u8 {
    CFG_STRIPE_TOO_LARGE = 0x01,  // reported
    CFG_EXPANSION_PENDING = 0x02, // reported
    CFG_ALLOW_ABSENT_DRIVES = 0x04,
    CFG_KEEP_DRIVE_ORDER = 0x08,
};

// config_buffer::rapid_parity_init
constexpr u8 CFG_RAPID_PARITY_INIT = 0x01;

// config_buffer::split_up_flags
enum : u8 {
    SPLIT_MIRROR = 0x01,
    SPLIT_JOIN = 0x02,
    SPLIT_JOIN_TAKES_IDENTITY = 0x04, // the joined unit gets the other one's identifier and label
    SPLIT_JOIN_TAKES_NUMBER = 0x08,   // and its unit number
};

// What SET_CONFIG and SPLIT_RESYNC take, and SENSE_CONFIG returns. Drive maps have bit d for drive d.
struct config_buffer {
    le<u32> cfg_sig;
    le<u16> config_format;
    u8 data_dist_mode;
    u8 cv_ctl;
    le<u16> drv_cnt_ctlr;
    le<u16> drv_cnt_unit; // 0 deletes the unit
    le<u16> ft_mode;
    le<u16> drv_cnt_parity;
    le<u64> blocks_u64; // 0 asks for all there is
    le<u16> block_size;
    u8 more_unit_flags;
    u8 reserved_27;
    u8 rapid_parity_init;
    u8 parity_groups;
    disk_parameter_table dpt;
    u8 reserved_46[4];
    le<u16> strip_size;
    u8 reserved_52[4];
    u8 split_up_flags;
    u8 cfg_flags;
    le<u32> split_cfg_sig;
    le<u16> unit_host_word;
    u8 unit_host_byte_a;
    u8 unit_host_byte_b;
    le<u32> offset_to_data_u32;
    u8 drv_cnt_bow;
    u8 parity_dist_mode;
    u8 parity_shift_factor;
    u8 bios_flags;
    le<u32> blocks_u32;
    le<u32> blocks_per_drive_u32;
    u8 unit_host_data[16];
    le<u32> legacy_drive_bitmap;
    u8 reserved_102[12];
    le<u32> legacy_spare_bitmap;
    u8 reserved_118[13];
    u8 drive_type_mix;
    u8 reserved_132[100];
    le<u16> split_unit;
    le<u64> offset_to_data_u64;
    le<u64> blocks_per_drive;

    // Where the extension's fields are. A reply has them as declared below; a request may put them anywhere.
    le<u16> drive_bitmap_offset;
    le<u16> spare_bitmap_offset;
    le<u16> drive_list_offset;
    le<u32> buffer_length;
    le<u16> bitmap_drive_count;
    le<u16> drive_list_count;
    le<u32> extension_offset;
    u8 reserved_268[32];

    le<u32> drive_bitmap;
    le<u32> spare_bitmap;
    le<u16> drive_list[MAX_DRIVES];
};
static_assert(sizeof(config_buffer) == 372 && offsetof(config_buffer, dpt) == 30 &&
              offsetof(config_buffer, strip_size) == 50 && offsetof(config_buffer, offset_to_data_u32) == 66 &&
              offsetof(config_buffer, legacy_drive_bitmap) == 98 &&
              offsetof(config_buffer, legacy_spare_bitmap) == 114 && offsetof(config_buffer, drive_type_mix) == 131 &&
              offsetof(config_buffer, split_unit) == 232 && offsetof(config_buffer, buffer_length) == 256 &&
              offsetof(config_buffer, drive_bitmap) == 300);
static_assert(offsetof(config_buffer, config_format) == 4 && offsetof(config_buffer, data_dist_mode) == 6 &&
              offsetof(config_buffer, cv_ctl) == 7 && offsetof(config_buffer, drv_cnt_ctlr) == 8 &&
              offsetof(config_buffer, drv_cnt_unit) == 10 && offsetof(config_buffer, ft_mode) == 12 &&
              offsetof(config_buffer, drv_cnt_parity) == 14 && offsetof(config_buffer, blocks_u64) == 16 &&
              offsetof(config_buffer, block_size) == 24 && offsetof(config_buffer, more_unit_flags) == 26 &&
              offsetof(config_buffer, rapid_parity_init) == 28 && offsetof(config_buffer, parity_groups) == 29 &&
              offsetof(config_buffer, split_up_flags) == 56 && offsetof(config_buffer, cfg_flags) == 57 &&
              offsetof(config_buffer, split_cfg_sig) == 58 && offsetof(config_buffer, unit_host_word) == 62 &&
              offsetof(config_buffer, unit_host_byte_a) == 64 && offsetof(config_buffer, unit_host_byte_b) == 65 &&
              offsetof(config_buffer, drv_cnt_bow) == 70 && offsetof(config_buffer, parity_dist_mode) == 71 &&
              offsetof(config_buffer, parity_shift_factor) == 72 && offsetof(config_buffer, bios_flags) == 73 &&
              offsetof(config_buffer, blocks_u32) == 74 && offsetof(config_buffer, blocks_per_drive_u32) == 78 &&
              offsetof(config_buffer, unit_host_data) == 82 && offsetof(config_buffer, offset_to_data_u64) == 234 &&
              offsetof(config_buffer, blocks_per_drive) == 242 && offsetof(config_buffer, drive_bitmap_offset) == 250 &&
              offsetof(config_buffer, spare_bitmap_offset) == 252 &&
              offsetof(config_buffer, drive_list_offset) == 254 && offsetof(config_buffer, bitmap_drive_count) == 260 &&
              offsetof(config_buffer, drive_list_count) == 262 && offsetof(config_buffer, extension_offset) == 264 &&
              offsetof(config_buffer, spare_bitmap) == 304 && offsetof(config_buffer, drive_list) == 308);
// The alternate geometry that a buffer's BIOS table may carry, by its place in the buffer.
static_assert(offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, signature) == 33 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, physical_sectors) == 34 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, physical_cylinders) == 39 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, physical_heads) == 41 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, sectors) == 44);

struct label_unit_buffer {
    le<u32> label_tag;
    char volume_label[VOLUME_LABEL_SIZE];
};
static_assert(sizeof(label_unit_buffer) == 68);

// For each new unit number, the old one. The extended list, of le<u16> entries, replaces the short one.
struct reorder_units_buffer {
    u8 old_unit[32];
    le<u16> extended_list_offset;
    le<u16> extended_list_count;
    u8 reserved[4];
};
static_assert(sizeof(reorder_units_buffer) == 40);
