// The replies of the BMIC commands that say what the controller is and what hangs off it: ID_CTLR, ID_PHYS_DRIVE,
// SENSE_BUS_PARAMS, SENSE_SUBSYS and GET_SENSE_DATA. Numbers are little-endian unless a field says otherwise; bytes
// that no field names are 0.
#pragma once

#include "wire/endian.h"

// Lays out five controller replies byte for byte, with the flag bits and array sizes that go into
// them; nothing here runs. Multi-byte numbers use the endian wrapper types, so they can lie at odd
// offsets without padding, and the static_asserts turn a shifted field into a compile error.
// Several facts appear in a narrow array or map near the front and again in an extended one near
// the end, with an offset stored in the reply leading there. The flag enums are unscoped, so the
// compiler does not check that a flag goes into the field named above its enum.
constexpr u32 IDENTIFY_DRIVE_MAPS = 2; // drives 0-15 and 16-31, a u16 each
// Sizes the connector arrays of both identify_controller_reply and subsystem_reply, so a change
// here moves fields in two replies and trips the asserts of both.
constexpr u32 IDENTIFY_CONNECTORS = 8;

// ---- ID_CTLR ----

// identify_controller_reply::ctlr_flags
enum : u8 {
    CTLR_FLAG_POST_FLASH_SUPPORTED = 0x01,
    CTLR_FLAG_DATA_RETENTION_TEST = 0x02,
    // Three bits at once (2, 3 and 7), which leave bits 0 and 1 free for the two flags above; with
    // both of those set the byte is 0x8F.
    CTLR_FLAGS_ALWAYS = 0x8C,
};

constexpr u8 CTLR_PARITY_ERROR_RESPONSE = 2;
constexpr u8 EXPAND_DISABLE_REBUILD_RUNS = 0x80;

// identify_controller_reply::activity
enum : u16 {
    // Where work has a waiting and a running state, the running bit is the waiting bit shifted
    // left by one: 0x0001 and 0x0002 for a rebuild, 0x0040 and 0x0080 for the surface. The two are
    // separate bits, so both can be set, as in 0x0003.
    ACTIVITY_REBUILD_NEEDED = 0x0001,
    ACTIVITY_REBUILD_RUNNING = 0x0002,
    ACTIVITY_EXPANSION_QUEUED = 0x0004,
    ACTIVITY_EXPANSION_RUNNING = 0x0008,
    ACTIVITY_SURFACE_NEEDED = 0x0040,
    ACTIVITY_SURFACE_RUNNING = 0x0080,
    ACTIVITY_MON_PERF_NEEDED = 0x0100,
    ACTIVITY_MON_PERF_RUNNING = 0x0200,
    ACTIVITY_SAMPLING = 0x0400,
};

// identify_controller_reply::more_swapped_cables
enum : u8 {
    // The two connector status bits are not neighbours: bit 6 between them has a meaning of its
    // own, so the pair together is 0xA0.
    CABLES_CONNECTOR_STATUS_1 = 0x20,
    CABLES_DUAL_DOMAIN_UNSUPPORTED = 0x40,
    CABLES_CONNECTOR_STATUS_2 = 0x80,
};

constexpr u8 CTLR_MEMORY_SELF_TEST_STATUS = 0x02;
constexpr u8 MORE_CTLR_FLAGS = 0xE8;

// identify_controller_reply::yet_more_ctlr_flags
enum : u32 {
    // A pattern of many bits that overlaps none of the flags below, so they can be ORed onto it in
    // any order: with CTLR_FLAGS3_ALWAYS it becomes 0xFE51A200.
    CTLR_FLAGS3_BASE = 0xFE51A000,
    CTLR_FLAGS3_CONNECTOR_STATUS = 0x00080000,
    CTLR_FLAGS3_EXTERNAL_CONNECTOR = 0x00040000,
    CTLR_FLAGS3_DUAL_DOMAIN = 0x00020000,
    CTLR_FLAGS3_ALWAYS = 0x00000200,
    CTLR_FLAGS3_MULTIPATH_COMMON = 0x00000100, // two paths of the same numbers on every present drive
    CTLR_FLAGS3_NO_SINGLE_PATH = 0x00000080,
    CTLR_FLAGS3_SOME_MULTIPATH = 0x00000040,
    CTLR_FLAGS3_LOCKUP_RECORDED = 0x00000008,
    CTLR_FLAGS3_LOCKUP_REPORTED = 0x00000004,
};

// identify_controller_reply::capabilities
enum : u32 {
    // Bits 26 and 27 are clear here, so the two flags below add to it. With both set the value is
    // 0x0C40F630, which the little-endian field stores as the bytes 30 F6 40 0C.
    CTLR_CAPABILITIES_BASE = 0x0040F630,
    CTLR_CAPABILITY_BOARD_STATE_1 = 0x08000000,
    CTLR_CAPABILITY_RESOURCE_FLAG = 0x04000000,
};

// The fields follow each other without padding, so each offset is the sum of the sizes before it.
// Reserved runs carry their own offset in their name, which helps to check an edit: growing a
// field means shrinking the reserved run behind it by as much.
struct identify_controller_reply {
    u8 configured_logical_drive_count;
    // Lies at offset 1. A plain u32 would be aligned to offset 4 and push the rest of the reply
    // back.
    le<u32> configuration_signature;
    // Text of fixed width: four characters fill it and leave no room for a terminator, so it must
    // be read by its size and not as a C string.
    char firmware_revision[4];
    u8 reserved_9[4];
    u8 pci_revision;
    u8 reserved_14[12];
    // The low half goes out first: subsystem id 0x1234 with vendor id 0xABCD makes 0x1234ABCD,
    // sent as CD AB 34 12.
    le<u32> pci_subsystem; // subsystem id << 16 | subsystem vendor id
    u8 swapped_cables;
    u8 reserved_31[9];
    u8 asic_revision; // a letter
    u8 ctlr_flags;
    u8 parity_error_response;
    u8 expand_disable;
    u8 adapter_count;
    // Four bytes wide although the value needs two, so the bytes are FF FF 00 00; filling the
    // field with ones would be wrong.
    le<u32> reserved_45; // 0xFFFF
    le<u32> current_time;
    u8 reserved_53;
    // The first of three drive maps of the same shape, 16 bytes apart at 54, 70 and 86: two words,
    // then 12 reserved bytes. Drive 17 belongs to the second word, at offset 56.
    le<u16> present_drives[IDENTIFY_DRIVE_MAPS];
    u8 reserved_58[12];
    le<u16> external_drives[IDENTIFY_DRIVE_MAPS];
    u8 reserved_74[12];
    le<u16> non_disk_devices[IDENTIFY_DRIVE_MAPS];
    u8 reserved_90[12];
    le<u16> activity;
    u8 reserved_104[6];
    u8 hardware_revision;
    u8 cpld_revision;
    u8 reserved_112[2];
    u8 more_swapped_cables;
    u8 reserved_115[18];
    u8 active_rom_image;
    u8 memory_self_test;
    u8 reserved_135[5];
    le<u16> cache_module_mib;
    u8 battery_count;
    // Repeats the figure from two fields earlier, with the battery count in between; a change to
    // one copy has to reach the other for the reply to agree with itself.
    le<u16> cache_module_mib_again;
    u8 more_ctlr_flags;
    u8 reserved_146;
    u8 battery_controller_revision;
    char interface_revision[4]; // "0202"
    le<u16> reserved_152;       // 8
    le<u16> configured_logical_drive_count_again;
    le<u16> reserved_156[2]; // 32, 32
    u8 enclosure_count;
    u8 expander_count;
    // Three entries, as many as there are extended drive maps at the end of the reply.
    le<u16> extended_map_offsets[3];
    u8 internal_connector_ok[IDENTIFY_CONNECTORS];
    u8 external_connector_ok[IDENTIFY_CONNECTORS];
    le<u32> yet_more_ctlr_flags;
    u8 last_lockup_code;
    u8 last_lockup_detail;
    le<u16> firmware_build;
    // Multiply by 2048 to get blocks again: 200 here stands for 409600 blocks.
    le<u32> safe_parity_stripe; // blocks / 2048
    le<u32> reply_length;
    // This and the next field have the widths of the vendor and product identification in SCSI
    // INQUIRY data, 8 and 16 characters.
    char board_vendor_id[8];
    char board_product_id[16];
    u8 reserved_224[4];
    le<u16> reserved_228; // 0xFFFF
    le<u16> reserved_230; // 1024
    le<u16> reserved_232; // 2048
    le<u16> yet_more_swapped_cables;
    u8 reserved_236; // 4
    u8 powerup_nvram_flags;
    u8 reserved_238[2];
    // The asserted offset of extended_present_drives. If the maps at the end move, this value has
    // to move with them, since a host may follow it instead of a fixed layout.
    le<u32> extended_maps_start; // 290
    // Eleven characters are the length of __DATE__ and the eight of compile_time that of __TIME__.
    // With the blank between them, offsets 244 to 263 read as one text of 20 characters.
    char compile_date[11];
    char compile_date_end; // a blank
    char compile_time[8];
    u8 reserved_264[4];
    le<u32> capabilities;
    u8 reserved_272[4];
    char option_rom_version[4];
    le<u16> option_rom_data;
    u8 reserved_282[8];
    // The three extended maps stand back to back at 290, 294 and 298, without the reserved gaps
    // that separate the narrow ones.
    le<u16> extended_present_drives[IDENTIFY_DRIVE_MAPS];
    le<u16> extended_external_drives[IDENTIFY_DRIVE_MAPS];
    le<u16> extended_non_disk_devices[IDENTIFY_DRIVE_MAPS];
    u8 reserved_302[4];
};
// The size check alone would miss two mistakes that cancel out, such as a field one byte too long
// before a reserved run one byte too short; these offsets catch them.
static_assert(offsetof(identify_controller_reply, pci_subsystem) == 26 &&
              offsetof(identify_controller_reply, asic_revision) == 40 &&
              offsetof(identify_controller_reply, current_time) == 49 &&
              offsetof(identify_controller_reply, present_drives) == 54 &&
              offsetof(identify_controller_reply, external_drives) == 70 &&
              offsetof(identify_controller_reply, non_disk_devices) == 86 &&
              offsetof(identify_controller_reply, activity) == 102 &&
              offsetof(identify_controller_reply, hardware_revision) == 110 &&
              offsetof(identify_controller_reply, more_swapped_cables) == 114 &&
              offsetof(identify_controller_reply, active_rom_image) == 133 &&
              offsetof(identify_controller_reply, cache_module_mib) == 140 &&
              offsetof(identify_controller_reply, more_ctlr_flags) == 145 &&
              offsetof(identify_controller_reply, interface_revision) == 148 &&
              offsetof(identify_controller_reply, enclosure_count) == 160 &&
              offsetof(identify_controller_reply, internal_connector_ok) == 168 &&
              offsetof(identify_controller_reply, yet_more_ctlr_flags) == 184 &&
              offsetof(identify_controller_reply, firmware_build) == 190 &&
              offsetof(identify_controller_reply, board_vendor_id) == 200 &&
              offsetof(identify_controller_reply, reserved_228) == 228 &&
              offsetof(identify_controller_reply, powerup_nvram_flags) == 237 &&
              offsetof(identify_controller_reply, extended_maps_start) == 240 &&
              offsetof(identify_controller_reply, compile_date) == 244 &&
              offsetof(identify_controller_reply, compile_time) == 256 &&
              offsetof(identify_controller_reply, capabilities) == 268 &&
              offsetof(identify_controller_reply, option_rom_version) == 276 &&
              offsetof(identify_controller_reply, extended_present_drives) == 290 &&
              offsetof(identify_controller_reply, extended_non_disk_devices) == 298);
static_assert(sizeof(identify_controller_reply) == 306);

// ---- ID_PHYS_DRIVE ----

constexpr u32 IDENTIFY_DRIVE_MAX_PHYS = 256;
constexpr u32 IDENTIFY_DRIVE_MAX_PHY_INDEXES = 256;
// Both bytes are the same, so the value reads alike in either byte order. It fills a connector
// field where a two-character name would otherwise stand.
constexpr u16 IDENTIFY_NO_CONNECTOR = 0x3F3F; // "??"

// identify_drive_reply::physical_drive_flags
enum : u8 {
    PHYS_DRIVE_PRESENT = 0x01,
    PHYS_DRIVE_NON_DISK_PRESENT = 0x02,
};

// identify_drive_reply::more_flags, above the SMART bits
enum : u8 {
    // Bits 0 and 2 have no name in this enum, so the byte should be built up by ORing single
    // flags: an external, configured drive has 0x30 from here.
    DRIVE_MORE_STATUS_A = 0x02,
    DRIVE_MORE_STATUS_B = 0x08,
    DRIVE_MORE_EXTERNAL = 0x10,
    DRIVE_MORE_CONFIGURED = 0x20,
    DRIVE_MORE_SPARE = 0x40,
    DRIVE_MORE_WRITE_CACHE_WAS_ENABLED = 0x80,
};

// identify_drive_reply::yet_more_flags
enum : u8 {
    DRIVE_FEW_PHYS = 0x20,
    DRIVE_WRITE_CACHE_IS_ENABLED = 0x40,
    DRIVE_WRITE_CACHE_CHANGEABLE = 0x80,
};

// identify_drive_reply::even_more_flags
enum : u8 {
    DRIVE_EVEN_MORE_OVERHEATED = 0x08,
    DRIVE_EVEN_MORE_ALWAYS = 0x10,
    // Two bits, unlike its neighbours. Mask and compare with the whole value, because a test for
    // non-zero also passes when just one of the two is set.
    DRIVE_EVEN_MORE_SATA_INTERFACE = 0xC0,
};

// identify_drive_reply::extra_flags
enum : u16 {
    DRIVE_EXTRA_PREVIOUSLY_OVERHEATED = 0x0002,
    DRIVE_EXTRA_BAD_FIRMWARE = 0x0004,
    DRIVE_EXTRA_OFFLINE = 0x0008,
    DRIVE_EXTRA_OFFLINE_BY_HOST = 0x0010,
    DRIVE_EXTRA_SOLID_STATE = 0x0020,
    DRIVE_EXTRA_FIRST_OF_BAD_MODEL = 0x0080,
    DRIVE_EXTRA_SPUN_DOWN = 0x0100,
    // The suffixes run against the bit order: _1 is bit 9 and _0 is bit 10. Shifting a two-bit
    // number into this place would swap them, so set each by its name.
    DRIVE_EXTRA_GAS_GAUGE_1 = 0x0200,
    DRIVE_EXTRA_GAS_GAUGE_0 = 0x0400,
    DRIVE_EXTRA_SUPPORT = 0x4000,
};

// The type that ID_PHYS_DRIVE gives a phy leading nowhere.
constexpr u8 PHY_ATTACHED_NOTHING = 0xFF;
// Not 0, so clearing the reply does not mark a phy as having no bay; the entries have to be filled
// with this value.
constexpr u8 PHY_NO_BAY = 0xFF;
constexpr u8 DRIVE_PRESENT_MARK = 0x80;
// The copy takes 320 blocks from here, so it covers blocks 2048 to 2367 above the base.
constexpr u32 DRIVE_CONFIGURATION_COPY_OFFSET = 2048; // blocks above metadata_base
constexpr u32 DRIVE_CONFIGURATION_COPY_BLOCKS = 320;

// Exactly 2048 bytes without padding. The arrays sized by IDENTIFY_DRIVE_MAX_PHYS run in parallel,
// so one phy number picks the matching entry in each, though they are spread over the reply with
// other fields between them.
struct identify_drive_reply {
    // Drive 35 gives 2 here.
    u8 drive_high; // the drive number / 16
    u8 drive_low;
    le<u16> block_size;
    // Counts to 4294967295 blocks at most, just short of 2 TiB with 512-byte blocks; total_blocks
    // further on has 64 bits for larger drives.
    le<u32> total_blocks_32;
    le<u32> reserved_blocks;
    char vendor[8];
    char model[32];
    char serial_number[40];
    char firmware_revision[8];
    u8 inquiry_support_bits;
    u8 velmor_drive;
    u8 last_failure_reason;
    u8 physical_drive_flags;
    u8 more_flags;
    u8 reserved_105;
    u8 yet_more_flags;
    u8 even_more_flags;
    u8 reserved_108[4];
    // Big-endian so that a two-character name keeps its reading order in memory: "1I" is the
    // number 0x3149 and is sent as 31 49.
    be<u16> phys_connector;
    u8 phys_box_on_port;
    u8 phys_bay_in_box;
    le<u32> rpm;
    u8 drive_type;
    u8 reserved_121;
    le<u64> total_blocks;
    le<u64> configuration_copy_block;
    le<u32> configuration_copy_blocks;
    // Plain bytes, so no wrapper converts them: whoever fills the field settles the byte order,
    // unlike the be<u64> address in subsystem_connector_address.
    u8 sas_address[8];
    u8 reserved_150[12];
    le<u32> controller_phy_map;
    u8 reserved_166[28];
    // Needs 16 bits because a full set of 256 phys does not fit in a byte.
    le<u16> phy_count;
    u8 attached_type[IDENTIFY_DRIVE_MAX_PHYS];
    u8 attached_bay[IDENTIFY_DRIVE_MAX_PHYS];
    // The entries are two bytes each, so this array takes 512 bytes, from 708 to 1219, twice as
    // much as the phy arrays around it.
    le<u16> attached_index[IDENTIFY_DRIVE_MAX_PHY_INDEXES];
    u8 box_index;
    u8 reserved_1221;
    le<u16> extra_flags;
    u8 negotiated_link_rate[IDENTIFY_DRIVE_MAX_PHYS];
    u8 attached_phy[IDENTIFY_DRIVE_MAX_PHYS];
    u8 path_present_map;
    u8 path_failure_map;
    u8 active_path_number;
    // Four paths here and in path_box_on_port. Each array is followed by as many reserved bytes as
    // it fills itself, so the space would hold eight, the number that bus_parameters_reply
    // carries.
    be<u16> path_connector[4];
    u8 reserved_1747[8];
    u8 path_box_on_port[4];
    u8 reserved_1759[4];
    u8 lun_cnt;
    char min_fw[4];
    u8 reserved_1768[4];
    u8 vendor_specific_inquiry[20];
    u8 temperature_current;
    u8 temperature_threshold;
    u8 temperature_max;
    u8 phys_block_size_shift_factor;
    le<u16> current_qdepth_limit;
    u8 reserved_1798[60];
    // Sixteen bits end at 65535 hours, about seven and a half years of running.
    le<u16> power_on_hours;
    le<u16> ssd_percentage_used;
    u8 present_mark;
    u8 authentic_qx_vexcar;
    u8 vc_fw_version;
    u8 vc_bootloader_fw_version;
    u8 status_byte;
    u8 drive_encryption_flags;
    char drive_key_name[64];
    u8 reserved_1932[116];
};
static_assert(
    offsetof(identify_drive_reply, vendor) == 12 && offsetof(identify_drive_reply, serial_number) == 52 &&
    offsetof(identify_drive_reply, inquiry_support_bits) == 100 &&
    offsetof(identify_drive_reply, yet_more_flags) == 106 && offsetof(identify_drive_reply, phys_connector) == 112 &&
    offsetof(identify_drive_reply, rpm) == 116 && offsetof(identify_drive_reply, drive_type) == 120 &&
    offsetof(identify_drive_reply, total_blocks) == 122 &&
    offsetof(identify_drive_reply, configuration_copy_blocks) == 138 &&
    offsetof(identify_drive_reply, sas_address) == 142 && offsetof(identify_drive_reply, controller_phy_map) == 162 &&
    offsetof(identify_drive_reply, phy_count) == 194 && offsetof(identify_drive_reply, attached_bay) == 452 &&
    offsetof(identify_drive_reply, attached_index) == 708 && offsetof(identify_drive_reply, box_index) == 1220 &&
    offsetof(identify_drive_reply, extra_flags) == 1222 &&
    offsetof(identify_drive_reply, negotiated_link_rate) == 1224 &&
    offsetof(identify_drive_reply, attached_phy) == 1480 && offsetof(identify_drive_reply, path_present_map) == 1736 &&
    offsetof(identify_drive_reply, path_connector) == 1739 &&
    offsetof(identify_drive_reply, path_box_on_port) == 1755 && offsetof(identify_drive_reply, lun_cnt) == 1763 &&
    offsetof(identify_drive_reply, vendor_specific_inquiry) == 1772 &&
    offsetof(identify_drive_reply, temperature_current) == 1792 &&
    offsetof(identify_drive_reply, current_qdepth_limit) == 1796 &&
    offsetof(identify_drive_reply, power_on_hours) == 1858 && offsetof(identify_drive_reply, present_mark) == 1862 &&
    offsetof(identify_drive_reply, drive_encryption_flags) == 1867 &&
    offsetof(identify_drive_reply, drive_key_name) == 1868);
// The last reserved run starts at 1932 and its 116 bytes bring the total to 2048; a new field has
// to be cut out of a reserved run to keep that.
static_assert(sizeof(identify_drive_reply) == 2048);

// ---- SENSE_BUS_PARAMS ----

constexpr u32 BUS_PARAMS_BAYS = 32;
// The narrow bay map stops at 32 entries, so bays from 32 on appear only in the extended map.
constexpr u32 BUS_PARAMS_EXTENDED_BAYS = 256;
constexpr u32 BUS_PARAMS_PATHS = 8;
constexpr u32 BUS_PARAMS_EXPANDERS = 16;
constexpr u32 BUS_PARAMS_LINKS_PER_MODULE = 8;
constexpr u32 BUS_PARAMS_MODULES = 2;

// bus_parameters_reply::box_flags
enum : u16 {
    BOX_IS_EXTERNAL = 0x0001,
    BOX_IS_INTERNAL = 0x0002,
    // The number in these names is not the bit in this field: BOX_FLAG_1000 is 0x2000 here, while
    // 0x1000 is BOX_FLAG_0400. Each flag must be translated one by one, not masked or shifted
    // across.
    BOX_FLAG_0010 = 0x0100,
    BOX_FLAG_0020 = 0x0200,
    BOX_FLAG_0080 = 0x0400,
    BOX_FLAG_0400 = 0x1000,
    BOX_FLAG_1000 = 0x2000,
    BOX_FLAG_0800 = 0x4000,
    // Phrased the opposite way to sep_inquiry_valid. A zeroed reply leaves this bit saying valid
    // and that byte saying not valid, so a box without SEP data needs this bit set.
    BOX_SEP_NOT_VALID = 0x8000,
};

// bus_parameters_reply::enclosure_status_bits
enum : u8 {
    // As with the box flags, the number in the name is not the position here: BIT_4 sits in bit 0
    // and BIT_0 in bit 1.
    BOX_STATUS_BIT_4 = 0x01,
    BOX_STATUS_BIT_0 = 0x02,
};

// bus_parameters_reply::box_kind
enum : u8 {
    BOX_KIND_FLAG_0004 = 0x80,
    BOX_KIND_NO_BAYS = 0x40,
};

// One link of one I/O module. Its eight bytes are the stride of the link_status table, so growing
// it would shift the extended maps that follow that table.
struct bus_link_status {
    le<u32> phy;
    le<u32> flags;
};
static_assert(sizeof(bus_link_status) == 8);

// Built like the identify replies: narrow maps near the front, wider data behind, and no padding,
// which lets 16-bit entries start at odd offsets such as 41.
struct bus_parameters_reply {
    // The first 36 INQUIRY bytes, the length of the basic standard data. Those that follow are
    // kept apart in sep_inquiry_vendor at offset 132, so 60 bytes of INQUIRY data take two copies.
    u8 sep_inquiry[36];
    u8 sep_inquiry_valid;
    u8 reserved_37[4];
    le<u16> bay_device_map[BUS_PARAMS_BAYS];
    u8 box_on_port;
    u8 reserved_106;
    u8 enclosure_status_head[3];
    le<u16> enclosure_status_words[9]; // its bytes 4-21
    le<u16> box_flags;
    u8 pci_revision;
    u8 enclosure_status_bits;
    u8 sep_inquiry_vendor[24]; // INQUIRY bytes 36-59
    u8 sep_additional_inquiry[40];
    le<u32> pci_ids; // device id << 16 | vendor id
    u8 reserved_200[14];
    // Big-endian, unlike the numbers beside it, as the connector fields of the path table are too.
    be<u16> port_id;
    le<u32> drive_map;
    u8 reserved_220[12];
    // The drive map and the two bay maps start 16 bytes apart, at 216, 232 and 248; their extended
    // forms are packed together at the end of the reply.
    le<u32> bay_map;
    u8 reserved_236[12];
    le<u32> bay_map_again;
    u8 reserved_252[13];
    u8 box_kind;
    u8 bay_count;
    u8 num_expanders;
    u8 sep_serial_number[40];
    u8 reserved_308[16];
    u8 num_seps;
    u8 protocol;
    u8 reserved_326[15];
    le<u16> active_sep;
    u8 reserved_343[30];
    le<u16> expander_index[BUS_PARAMS_EXPANDERS];
    le<u16> extended_map_offsets[3];
    u8 reserved_411; // 2
    le<u32> reply_length;
    u8 reserved_416[2];
    le<u16> max_bays; // the bays that bay_device_map holds
    u8 io_module_present_map;
    u8 active_iom;
    u8 iom_failed_map;
    u8 paths_present;
    u8 paths_failed;
    u8 active_path_number;
    be<u16> path_connector[BUS_PARAMS_PATHS];
    u8 path_box_on_port[BUS_PARAMS_PATHS];
    u8 reserved_450[32];
    // The value is the offset of extended_drive_map, where the three extended maps begin. It is
    // not that of extended_bay_device_map, which comes directly after this field at 486.
    le<u32> extended_bays_start; // 1190
    le<u16> extended_bay_device_map[BUS_PARAMS_EXTENDED_BAYS];
    u8 reserved_998[60];
    le<u32> iom_error_map;
    // Indexed by module first, then by link: entry [1][3] is number 11 and lies at 1062 + 11 * 8 =
    // 1150. The 16 entries take 128 bytes and end where the extended maps start, at 1190.
    bus_link_status link_status[BUS_PARAMS_MODULES][BUS_PARAMS_LINKS_PER_MODULE];
    le<u32> extended_drive_map;
    le<u32> extended_bay_map;
    le<u32> extended_bay_map_again;
};
static_assert(
    offsetof(bus_parameters_reply, bay_device_map) == 41 && offsetof(bus_parameters_reply, box_on_port) == 105 &&
    offsetof(bus_parameters_reply, enclosure_status_head) == 107 && offsetof(bus_parameters_reply, box_flags) == 128 &&
    offsetof(bus_parameters_reply, sep_inquiry_vendor) == 132 &&
    offsetof(bus_parameters_reply, sep_additional_inquiry) == 156 && offsetof(bus_parameters_reply, pci_ids) == 196 &&
    offsetof(bus_parameters_reply, port_id) == 214 && offsetof(bus_parameters_reply, drive_map) == 216 &&
    offsetof(bus_parameters_reply, bay_map) == 232 && offsetof(bus_parameters_reply, bay_map_again) == 248 &&
    offsetof(bus_parameters_reply, box_kind) == 265 && offsetof(bus_parameters_reply, sep_serial_number) == 268 &&
    offsetof(bus_parameters_reply, num_seps) == 324 && offsetof(bus_parameters_reply, active_sep) == 341 &&
    offsetof(bus_parameters_reply, expander_index) == 373 &&
    offsetof(bus_parameters_reply, extended_map_offsets) == 405 &&
    offsetof(bus_parameters_reply, reply_length) == 412 && offsetof(bus_parameters_reply, max_bays) == 418 &&
    offsetof(bus_parameters_reply, io_module_present_map) == 420 &&
    offsetof(bus_parameters_reply, path_connector) == 426 && offsetof(bus_parameters_reply, path_box_on_port) == 442 &&
    offsetof(bus_parameters_reply, extended_bays_start) == 482 &&
    offsetof(bus_parameters_reply, extended_bay_device_map) == 486 &&
    offsetof(bus_parameters_reply, iom_error_map) == 1058 && offsetof(bus_parameters_reply, link_status) == 1062 &&
    offsetof(bus_parameters_reply, extended_drive_map) == 1190);
static_assert(sizeof(bus_parameters_reply) == 1202);

// ---- SENSE_SUBSYS ----

struct subsystem_connector {
    le<u64> phys;
    // The same two bytes in the same order as a be<u16> connector field of the other replies, so a
    // name can be compared with one once both are in the same form.
    char name[2]; // first character first
    u8 reserved[2];
};
static_assert(sizeof(subsystem_connector) == 12);

// Padded to 32 bytes, so the address of connector n lies 32 * n bytes into its array; the eight
// address bytes are big-endian, unlike the phys of subsystem_connector.
struct subsystem_connector_address {
    be<u64> sas_address;
    u8 reserved[24];
};
static_assert(sizeof(subsystem_connector_address) == 32);

// Describes each connector in two places: its phys and name in the 12-byte entries before
// reply_length, its address in the 32-byte entries after it. The arrays have the same length, so
// one index serves both, with internal and external connectors kept apart.
struct subsystem_reply {
    u8 reserved_0[4];
    u8 local_nvram_bytes[16]; // 333-348 of the local NVRAM image
    u8 reserved_20[16];
    u8 wwid[8];
    char board_serial_number[16];
    u8 reserved_60[16];
    char cache_serial_number[16];
    u8 reserved_92[114];
    u8 bootloader_revision;
    u8 platform_id;
    u8 platform_nvram_format_revision;
    u8 platform_nvram_revision;
    u8 reserved_210[282];
    // The connector arrays have eight places whatever the count, so the fields behind them stay
    // where they are when fewer connectors exist.
    u8 internal_connector_count;
    u8 external_connector_count;
    u8 reserved_494[2];
    subsystem_connector internal_connectors[IDENTIFY_CONNECTORS];
    subsystem_connector external_connectors[IDENTIFY_CONNECTORS];
    u8 reserved_688[16];
    le<u32> reply_length;
    subsystem_connector_address internal_addresses[IDENTIFY_CONNECTORS];
    subsystem_connector_address external_addresses[IDENTIFY_CONNECTORS];
    u8 reserved_1220;
    // The second temperature comes before the first, at 1221 and 1222, so the two cannot be filled
    // as an array in counting order.
    u8 cache_temperature_2;
    u8 cache_temperature_1;
    u8 reserved_1223;
    u8 adapter_root_bytes_32[16];
    u8 adapter_root_bytes_48[16];
    le<u16> cache_module_data_width;
    le<u16> cache_module_transfer_rate;
};
// Checks the array sizes as well as the fields: 496 to 592 is eight entries of 12 bytes, and 708
// to 964 is eight of 32.
static_assert(offsetof(subsystem_reply, wwid) == 36 && offsetof(subsystem_reply, board_serial_number) == 44 &&
              offsetof(subsystem_reply, cache_serial_number) == 76 &&
              offsetof(subsystem_reply, bootloader_revision) == 206 &&
              offsetof(subsystem_reply, internal_connector_count) == 492 &&
              offsetof(subsystem_reply, internal_connectors) == 496 &&
              offsetof(subsystem_reply, external_connectors) == 592 && offsetof(subsystem_reply, reply_length) == 704 &&
              offsetof(subsystem_reply, internal_addresses) == 708 &&
              offsetof(subsystem_reply, external_addresses) == 964 &&
              offsetof(subsystem_reply, cache_temperature_2) == 1221 &&
              offsetof(subsystem_reply, adapter_root_bytes_32) == 1224 &&
              offsetof(subsystem_reply, cache_module_data_width) == 1256);
static_assert(sizeof(subsystem_reply) == 1260);

// ---- GET_SENSE_DATA ----

// The controller keeps no deferred sense data for the host: the reply is all zeros.
struct request_sense_data_reply {
    // The struct has no initializer of its own, so a local variable must be declared with {} or
    // cleared before it is sent; otherwise its bytes are indeterminate and not zeros.
    u8 bytes[1088];
};
