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
    u8 drv_cnt_bow; // the longest read-modify-write in strips; 0: half the data drives of a group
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
static_assert(sizeof(config_buffer) == 372);
static_assert(offsetof(config_buffer, config_format) == 4 && offsetof(config_buffer, data_dist_mode) == 6 &&
              offsetof(config_buffer, cv_ctl) == 7 && offsetof(config_buffer, drv_cnt_ctlr) == 8 &&
              offsetof(config_buffer, drv_cnt_unit) == 10 && offsetof(config_buffer, ft_mode) == 12 &&
              offsetof(config_buffer, drv_cnt_parity) == 14 && offsetof(config_buffer, blocks_u64) == 16 &&
              offsetof(config_buffer, block_size) == 24 && offsetof(config_buffer, more_unit_flags) == 26 &&
              offsetof(config_buffer, rapid_parity_init) == 28 && offsetof(config_buffer, parity_groups) == 29 &&
              offsetof(config_buffer, dpt) == 30 && offsetof(config_buffer, strip_size) == 50 &&
              offsetof(config_buffer, split_up_flags) == 56 && offsetof(config_buffer, cfg_flags) == 57 &&
              offsetof(config_buffer, split_cfg_sig) == 58 && offsetof(config_buffer, unit_host_word) == 62 &&
              offsetof(config_buffer, unit_host_byte_a) == 64 && offsetof(config_buffer, unit_host_byte_b) == 65 &&
              offsetof(config_buffer, offset_to_data_u32) == 66 && offsetof(config_buffer, drv_cnt_bow) == 70 &&
              offsetof(config_buffer, parity_dist_mode) == 71 && offsetof(config_buffer, parity_shift_factor) == 72 &&
              offsetof(config_buffer, bios_flags) == 73 && offsetof(config_buffer, blocks_u32) == 74 &&
              offsetof(config_buffer, blocks_per_drive_u32) == 78 && offsetof(config_buffer, unit_host_data) == 82 &&
              offsetof(config_buffer, legacy_drive_bitmap) == 98 &&
              offsetof(config_buffer, legacy_spare_bitmap) == 114 && offsetof(config_buffer, drive_type_mix) == 131 &&
              offsetof(config_buffer, split_unit) == 232 && offsetof(config_buffer, offset_to_data_u64) == 234 &&
              offsetof(config_buffer, blocks_per_drive) == 242 && offsetof(config_buffer, drive_bitmap_offset) == 250 &&
              offsetof(config_buffer, spare_bitmap_offset) == 252 &&
              offsetof(config_buffer, drive_list_offset) == 254 && offsetof(config_buffer, buffer_length) == 256 &&
              offsetof(config_buffer, bitmap_drive_count) == 260 && offsetof(config_buffer, drive_list_count) == 262 &&
              offsetof(config_buffer, extension_offset) == 264 && offsetof(config_buffer, drive_bitmap) == 300 &&
              offsetof(config_buffer, spare_bitmap) == 304 && offsetof(config_buffer, drive_list) == 308);
// The alternate geometry that a buffer's BIOS table may carry, by its place in the buffer.
static_assert(offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, signature) == 33 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, physical_sectors) == 34 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, physical_cylinders) == 39 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, physical_heads) == 41 &&
              offsetof(config_buffer, dpt) + offsetof(disk_parameter_table, sectors) == 44);

// The drives that the replies' per-drive arrays and maps cover, in their extended areas.
constexpr u16 REPLY_EXTENDED_DRIVES = MAX_DRIVES;

// A drive map of a reply's older fields: room for 128 drives, of which only the first 32 exist.
struct reply_drive_map {
    le<u32> drives;
    u8 reserved[12];
};
static_assert(sizeof(reply_drive_map) == 16);

// ID_UNIT and ID_UNIT_EXT.
struct identify_unit_reply {
    le<u16> block_size;
    le<u32> block_count_u32; // CONFIG_SEE_U64 when block_count does not fit
    disk_parameter_table dpt;
    u8 unit_fault_tolerance; // the ft_mode
    u8 reserved_23;
    u8 unit_bios_flags;
    u8 bios_unit; // the BIOS drive number; 0 when unknown, BIOS_UNIT_NOT_LISTED
    le<u32> label_tag;
    char volume_label[VOLUME_LABEL_SIZE];
    le<u64> block_count;
    u8 inquiry_vpd_page_83_id[UNIT_ID_SIZE];
};
static_assert(sizeof(identify_unit_reply) == 118);
static_assert(offsetof(identify_unit_reply, block_count_u32) == 2 && offsetof(identify_unit_reply, dpt) == 6 &&
              offsetof(identify_unit_reply, unit_fault_tolerance) == 22 &&
              offsetof(identify_unit_reply, unit_bios_flags) == 24 && offsetof(identify_unit_reply, bios_unit) == 25 &&
              offsetof(identify_unit_reply, label_tag) == 26 && offsetof(identify_unit_reply, volume_label) == 30 &&
              offsetof(identify_unit_reply, block_count) == 94 &&
              offsetof(identify_unit_reply, inquiry_vpd_page_83_id) == 102);

// identify_unit_reply::bios_unit, when the host's BIOS drive map is valid and does not list the unit
constexpr u8 BIOS_UNIT_NOT_LISTED = 0xFF;

// SENSE_UNIT_STATUS's arrays for 32 drives, placed where its header's offsets say.
struct unit_status_extension {
    le<u32> failed_drive_map;
    le<u32> rebuilding_drive_map;
    le<u32> spare_in_use_map;
    le<u32> media_exchange_map;
    le<u16> replaced_member[REPLY_EXTENDED_DRIVES];     // by drive: for a drive that replaces a member, that member
    le<u16> remap_count[REPLY_EXTENDED_DRIVES];         // by drive: remapped blocks of a member
    u8 drive_rebuild_percentage[REPLY_EXTENDED_DRIVES]; // by drive: 100 for an OK member, the progress of a rebuild
    le<u32> lost_path_map;
    le<u32> offline_drive_map;
};
static_assert(sizeof(unit_status_extension) == 184 && offsetof(unit_status_extension, replaced_member) == 16 &&
              offsetof(unit_status_extension, remap_count) == 80 &&
              offsetof(unit_status_extension, drive_rebuild_percentage) == 144 &&
              offsetof(unit_status_extension, lost_path_map) == 176 &&
              offsetof(unit_status_extension, offline_drive_map) == 180);

// The extended arrays, in the order of the header's extension_offsets table.
constexpr u32 UNIT_STATUS_EXTENDED_ARRAYS = 7;

// SENSE_UNIT_STATUS and SENSE_ORIG_UNIT_STATUS. Drive maps have bit d for drive d.
struct unit_status_reply {
    u8 unit_status; // a volume state as reported; VOLUME_UNUSED for an absent unit
    u8 reserved_1[420];
    le<u32> blocks_left_to_recover_u32; // of a rebuild, expansion or parity initialisation; CONFIG_SEE_U64 when large
    u8 drive_rebuilding;
    u8 reserved_426[72];
    u8 spare_status;
    u8 reserved_499[36];
    u8 media_exchange_needed; // 1 while the unit waits for ACCEPT_MEDIA
    u8 cache_failed;
    u8 expand_failed; // the expand_failure_reason with EXPAND_FAILED_REPORTED, or 0
    u8 unit_flags;    // with UNIT_ERASE_PENDING while an erase is pending
    reply_drive_map failed_drive_map;
    le<u16> remap_count[128]; // by drive
    reply_drive_map rebuilding_drive_map;
    reply_drive_map spare_in_use_map;
    u8 replaced_member[128]; // by drive
    reply_drive_map media_exchange_map;
    u8 drive_rebuilding_copy;
    le<u64> blocks_left_to_recover;
    le<u16> no_access_yet_zones;
    le<u16> no_write_yet_zones_copy;
    u8 reserved_1000[2];
    le<u16> drive_rebuilding_u16;
    le<u16> extension_offsets[UNIT_STATUS_EXTENDED_ARRAYS];
    le<u16> extended_drive_count; // REPLY_EXTENDED_DRIVES
    le<u32> reply_length;
    le<u16> lost_path_map_offset;
    u8 unit_encryption_flags;
    u8 redundant_path_state;
    le<u32> lost_path_map; // drives of the unit reachable on at most one path
    u8 reserved_1032[12];
    le<u32> extension_offset;
    le<u16> offline_drive_map_offset;
    u8 reserved_1050[2];
    le<u32> logical_drive_state_bits; // always 0
    unit_status_extension extended;
};
static_assert(sizeof(unit_status_reply) == 1240);
static_assert(
    offsetof(unit_status_reply, blocks_left_to_recover_u32) == 421 &&
    offsetof(unit_status_reply, drive_rebuilding) == 425 && offsetof(unit_status_reply, spare_status) == 498 &&
    offsetof(unit_status_reply, media_exchange_needed) == 535 && offsetof(unit_status_reply, cache_failed) == 536 &&
    offsetof(unit_status_reply, expand_failed) == 537 && offsetof(unit_status_reply, unit_flags) == 538 &&
    offsetof(unit_status_reply, failed_drive_map) == 539 && offsetof(unit_status_reply, remap_count) == 555 &&
    offsetof(unit_status_reply, rebuilding_drive_map) == 811 && offsetof(unit_status_reply, spare_in_use_map) == 827 &&
    offsetof(unit_status_reply, replaced_member) == 843 && offsetof(unit_status_reply, media_exchange_map) == 971 &&
    offsetof(unit_status_reply, drive_rebuilding_copy) == 987 &&
    offsetof(unit_status_reply, blocks_left_to_recover) == 988 &&
    offsetof(unit_status_reply, no_access_yet_zones) == 996 &&
    offsetof(unit_status_reply, no_write_yet_zones_copy) == 998 &&
    offsetof(unit_status_reply, drive_rebuilding_u16) == 1002 &&
    offsetof(unit_status_reply, extension_offsets) == 1004 &&
    offsetof(unit_status_reply, extended_drive_count) == 1018 && offsetof(unit_status_reply, reply_length) == 1020 &&
    offsetof(unit_status_reply, lost_path_map_offset) == 1024 &&
    offsetof(unit_status_reply, unit_encryption_flags) == 1026 &&
    offsetof(unit_status_reply, redundant_path_state) == 1027 && offsetof(unit_status_reply, lost_path_map) == 1028 &&
    offsetof(unit_status_reply, extension_offset) == 1044 &&
    offsetof(unit_status_reply, offline_drive_map_offset) == 1048 &&
    offsetof(unit_status_reply, logical_drive_state_bits) == 1052 && offsetof(unit_status_reply, extended) == 1056);

// unit_status_reply::expand_failed
constexpr u8 EXPAND_FAILED_REPORTED = 0x80;

// SENSE_EXP_ABILITY: a fixed reply, which the tools read before they queue an expansion.
struct expand_ability_reply {
    le<u32> word_0;
    u8 reserved_4[36];
    le<u16> half_28;
    le<u16> half_2a;
    le<u32> reply_length;
    le<u32> word_30;
    u8 reserved_34[64];
};
static_assert(sizeof(expand_ability_reply) == 116 && offsetof(expand_ability_reply, half_28) == 0x28 &&
              offsetof(expand_ability_reply, reply_length) == 0x2C && offsetof(expand_ability_reply, word_30) == 0x30);

// SENSE_MIRROR_PAIRS: for each drive, its mirror partner; itself when it has none.
struct mirror_pairs_reply {
    le<u16> partner_drive[RIS_DRIVE_SLOTS]; // by drive; entries above the last drive number are 0
    le<u16> extension_offset;
    le<u16> extended_drive_count; // REPLY_EXTENDED_DRIVES
    le<u32> reply_length;
    le<u32> extension_offset_copy;
    le<u16> extended_partner_drive[REPLY_EXTENDED_DRIVES];
};
static_assert(sizeof(mirror_pairs_reply) == 588);
static_assert(offsetof(mirror_pairs_reply, extension_offset) == 512 &&
              offsetof(mirror_pairs_reply, extended_drive_count) == 514 &&
              offsetof(mirror_pairs_reply, reply_length) == 516 &&
              offsetof(mirror_pairs_reply, extension_offset_copy) == 520 &&
              offsetof(mirror_pairs_reply, extended_partner_drive) == 524);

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

// REORDER_UNITS: for each new unit number, the old unit that becomes it. New units beyond the list keep their own.
struct reorder_units_header {
    u8 old_unit[32];         // for new units 0-31
    le<u16> extended_offset; // from the start of the buffer, of a list of le<u16> entries; 0 for none
    le<u16> extended_count;  // entries of that list, which then stands in place of old_unit
    u8 reserved_36[4];
};
static_assert(sizeof(reorder_units_header) == 40 && offsetof(reorder_units_header, extended_offset) == 32 &&
              offsetof(reorder_units_header, extended_count) == 34);
constexpr u16 REORDER_MAX_EXTENDED = 64;
