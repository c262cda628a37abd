// The RIS (RAID Information Sector): the whole array configuration, as one image that every member drive carries.
//
// The records below are the image as the firmware holds it in memory, in host byte order. On a drive most integers are
// big-endian and two tables of each layout are interleaved; ris/disk_format.h converts between the two forms. The
// offsets are the same in both. Reserved bytes are written as 0.
#pragma once

#include "wire/endian.h"
#include "wire/limits.h"

#include <span>

constexpr u32 RIS_SECTORS = 320;
constexpr u32 RIS_SIZE = RIS_SECTORS * 512;
// The tables have room for this many drive numbers, though only the first MAX_DRIVES can hold data.
constexpr u32 RIS_DRIVE_SLOTS = 256;
constexpr u32 RIS_EVENT_LOG_ENTRIES = 128;
constexpr u32 UNIT_ID_SIZE = 16;
constexpr u32 VOLUME_LABEL_SIZE = 64;
constexpr u32 NO_LABEL_TAG = 0xFFFFFFFF;

constexpr char ris_signature[8] = {'Q', 'X', 'C', 'V', '_', 'R', 'I', 'S'};

// Where the copies lie, counted from the start of a drive's metadata area.
constexpr u32 RIS_LEGACY_SECTOR = 207;
constexpr u32 RIS_FIRST_COPY_SECTOR = 2048;
constexpr u32 RIS_SECOND_COPY_SECTOR = RIS_FIRST_COPY_SECTOR + RIS_SECTORS;
constexpr u32 ris_starting_sector[] = {RIS_LEGACY_SECTOR, RIS_FIRST_COPY_SECTOR, RIS_SECOND_COPY_SECTOR};

// An image is written with the lowest version that can express it, so that older firmware refuses only what it must.
enum ris_version : u16 {
    RIS_VERSION_OLDEST = 9,
    RIS_VERSION_LAST_FIXED_LENGTH = 24, // up to here: always 32 unit records, and no length in the header
    RIS_VERSION_LAST_OLD_REBUILD = 26,  // up to here: rebuild records of another form
    RIS_VERSION_BASIC = 28,
    RIS_VERSION_LARGE_VOLUMES = 48,
    RIS_VERSION_MANY_UNITS = 70,
    RIS_VERSION_LARGE_STRIPS = 70,
    RIS_VERSION_ERASE = 90,
    RIS_VERSION_PARITY_GROUPS = 90,
    RIS_VERSION_LARGE_REBUILD = 110,
    RIS_VERSION_N_WAY_MIRROR = 130,
    RIS_VERSION_NEWEST = 130,
};

// A bit for each drive number.
struct drive_bitmap {
    u16 words[RIS_DRIVE_SLOTS / 16];

    static constexpr drive_bitmap of(u32 drives)
    {
        return {{static_cast<u16>(drives), static_cast<u16>(drives >> 16)}};
    }

    constexpr bool has(u8 drive) const { return (words[drive / 16] >> drive % 16 & 1) != 0; }
    constexpr void set(u8 drive) { words[drive / 16] |= 1U << drive % 16; }
    constexpr void clear(u8 drive) { words[drive / 16] &= ~(1U << drive % 16); }
    // The bits of the drives that can hold data.
    constexpr u32 drives() const { return words[0] | u32{words[1]} << 16; }
    constexpr bool operator==(const drive_bitmap&) const = default;
};

// A bit for each unit number.
struct unit_bitmap {
    u32 words[MAX_UNITS / 32];

    constexpr bool has(u8 unit) const { return (words[unit / 32] >> unit % 32 & 1) != 0; }
    constexpr void set(u8 unit) { words[unit / 32] |= 1U << unit % 32; }
    constexpr void clear(u8 unit) { words[unit / 32] &= ~(1U << unit % 32); }
    constexpr void assign(u8 unit, bool value) { value ? set(unit) : clear(unit); }
};

// ---- Codes

enum volume_state_code : u8 {
    VOLUME_OK = 0,
    VOLUME_FAILED = 1,
    VOLUME_UNUSED = 2, // the unit number is free
    VOLUME_DEGRADED = 3,
    VOLUME_NEEDS_REBUILD = 4,
    VOLUME_REBUILDING = 5,
    VOLUME_WRONG_REPLACE = 6,
    VOLUME_LOOSE_CABLE = 7,
    VOLUME_OVERHEATING = 8,
    VOLUME_OVERHEATED = 9,
    VOLUME_EXPANDING = 10,
    VOLUME_NOT_AVAILABLE = 11,
    VOLUME_NEEDS_EXPAND = 12,
    VOLUME_SCSI_ID_CONFLICT = 13,
    VOLUME_EJECTED = 14,
    VOLUME_ERASING = 15,
    VOLUME_RESERVED = 16,
    VOLUME_NEEDS_PS_REBUILD = 17, // a member that predicts its failure is to be copied to a spare
    VOLUME_RPI_ONGOING = 18,      // rapid parity initialisation
    VOLUME_RPI_PENDING = 19,
    VOLUME_NEED_CRYPTO_KEY = 20,
    VOLUME_PLAINTEXT_LOCKOUT = 21,
    VOLUME_PLAINTEXT_MIGRATING = 22,
    VOLUME_CRYPTO_REKEYING = 23,
    VOLUME_CIPHERTEXT_LOCKOUT = 24,
};
constexpr u32 VOLUME_STATE_COUNT = VOLUME_CIPHERTEXT_LOCKOUT + 1;

// How the console and the management tools show each state, by code.
inline constexpr const char* VOLUME_STATE_NAMES[VOLUME_STATE_COUNT] = {
    "OK",
    "FAILED",
    "UNUSED",
    "DEGRADED",
    "NEEDS_REBUILD",
    "REBUILDING",
    "WRONG_REPLACE",
    "LOOSE_CABLE",
    "OVERHEATING",
    "OVERHEATED",
    "EXPANDING",
    "NOT_AVAILABLE",
    "NEEDS_EXPAND",
    "SCSI_ID_CONFLICT",
    "EJECTED",
    "ERASING",
    "RESERVED",
    "NEEDS_PS_REBUILD",
    "RPI_ONGOING",
    "RPI_PENDING",
    "NEED_CRYPTO_KEY",
    "PLAINTEXT_LOCKOUT",
    "PLAINTEXT_MIGRATING",
    "CRYPTO_REKEYING",
    "CIPHERTEXT_LOCKOUT",
};

// Of a drive within one unit, and of a drive over all units.
enum drive_state_code : u8 {
    DRIVE_OK = 0,
    DRIVE_FAILED = 1, // or absent
    DRIVE_REBUILDING = 2,
    DRIVE_WRONG_REPLACE = 3,
};

enum fault_tolerance : u8 {
    FT_RAID0 = 0,
    FT_RAID4 = 1,
    FT_RAID1 = 2, // and 1+0
    FT_RAID5 = 3,
    FT_RAID51 = 4,
    FT_RAID6 = 5, // not supported
    FT_N_WAY_MIRROR = 6,
};
constexpr u32 FT_MODE_COUNT = FT_N_WAY_MIRROR + 1;

enum data_distribution : u8 {
    DIST_DIRECT = 1,
    DIST_STRIPED = 2,
    DIST_PARITY_GROUPS = 7, // striped over several parity groups; not supported
};

// The drives that a unit accepts. "HDD" is any drive that is not solid-state.
enum drive_type_mix_code : u8 {
    MIX_UNSET = 0,
    MIX_ANY = 1,
    MIX_SAS_HDD = 2,
    MIX_SATA_HDD = 3,
    MIX_SSD = 4,
    MIX_SAS_SSD = 5,
    MIX_SATA_SSD = 6,
    MIX_SAS = 7,
    MIX_SATA = 8,
};

enum drive_failure_reason : u8 {
    DRIVE_FAIL_NONE = 0,
    DRIVE_FAIL_TOO_SMALL_AT_LOAD = 1,
    DRIVE_FAIL_CLEARING_RIS = 2,
    DRIVE_FAIL_SAVING_RIS = 3,
    DRIVE_FAIL_BY_HOST = 4,
    DRIVE_FAIL_REMAP = 5,
    DRIVE_FAIL_RESUMED_REMAP = 6,
    DRIVE_FAIL_TIMEOUT = 7,
    DRIVE_FAIL_AUTOSENSE = 8,
    DRIVE_FAIL_MEDIUM_FATAL = 9,
    DRIVE_FAIL_MEDIUM_RETRIES = 10,
    DRIVE_FAIL_NOT_READY = 11,
    DRIVE_FAIL_NOT_READY_RETRIES = 12,
    DRIVE_FAIL_HARDWARE = 13,
    DRIVE_FAIL_ABORTED_COMMAND = 14,
    DRIVE_FAIL_WRITE_PROTECTED = 15,
    DRIVE_FAIL_SPIN_UP_RECOVERY = 16,
    DRIVE_FAIL_REBUILD_WRITE = 17,
    DRIVE_FAIL_HOT_PLUG_TOO_SMALL = 18,
    DRIVE_FAIL_RESET_RECOVERY = 19,
    DRIVE_FAIL_REMOVED = 20,
    DRIVE_FAIL_NO_SENSE_ANSWER = 21, // at bring-up
    DRIVE_FAIL_SPIN_UP = 22,         // at bring-up
    DRIVE_FAIL_INQUIRY = 23,
    DRIVE_FAIL_READ_CAPACITY = 25,
    DRIVE_FAIL_BLOCK_SIZE = 26,
    DRIVE_FAIL_REQUEST_SENSE = 27,
    DRIVE_FAIL_START_UNIT = 28,
    DRIVE_FAIL_WRITE_AFTER_REMAP = 29,
    DRIVE_FAIL_NOT_REACHED = 30, // at bring-up: the command never reached the device
    DRIVE_FAIL_DEFERRED_ERROR = 31,
    DRIVE_FAIL_NOT_READY_FOR_SAVE = 32,
    DRIVE_FAIL_HOT_PLUG_NOT_A_DISK = 33,
    DRIVE_FAIL_VPD_PAGE = 34,
    DRIVE_FAIL_EXCEPTIONS_PAGE = 35,
    DRIVE_FAIL_HOT_PLUG_WRONG_TYPE = 37,
    DRIVE_FAIL_WRONG_TYPE_AT_LOAD = 38,
    DRIVE_FAIL_ADAPTER = 39,
    DRIVE_FAIL_WRITE_RETRY = 43,
    DRIVE_FAIL_PREDICTIVE = 55,
    DRIVE_FAIL_DEVICE_RESET = 56,
    DRIVE_FAIL_MEDIA_RETEST = 58,
    DRIVE_FAIL_BACKGROUND = 59,
    DRIVE_FAIL_NO_LINK = 67,
    DRIVE_FAIL_SANITIZE_PROBE = 68,
    DRIVE_FAIL_UNSPECIFIED = 127,
    DRIVE_FAIL_RETURNED_TOO_SMALL = 129,
    DRIVE_FAIL_RETURNED_WRONG_TYPE = 130,
    DRIVE_FAIL_ERASE = 131,
};

// ---- Logical units

// unit_config::parity_dist_mode
enum : u8 {
    PDM_ROTATE_UP = 0x01,
    PDM_DATA_FOLLOWS_PARITY = 0x02,
};

// unit_config::unit_flags
enum : u8 {
    UNIT_REBUILD_READ_ERROR = 0x01,
    UNIT_REBUILD_WRITE_ERROR = 0x02,
    UNIT_FAILED_AT_LOAD = 0x04,
    UNIT_EXPANSION_SKIPPED_ZONES = 0x08,
    UNIT_REBUILD_SKIPPED_ZONES = 0x10,
    UNIT_REPORT_EJECTED = 0x40,
    UNIT_ERASE_PENDING = 0x80, // only as reported to the host
};

// unit_config::more_unit_flags
constexpr u8 UNIT_RAID_OFFLOAD = 0x08;

// unit_config::spare_status
enum : u8 {
    SPARE_CONFIGURED = 0x01,
    SPARE_REBUILDING = 0x02,
    SPARE_REBUILT = 0x04,
    SPARE_FAILED = 0x08,
    SPARE_ACTIVE = 0x10,
    SPARE_AVAILABLE = 0x20,
    SPARE_PREDICTIVE_REBUILDING = 0x40,
    SPARE_PREDICTIVE_REBUILT = 0x80,
};

// unit_config::bios_flags
enum : u8 {
    BIOS_NOT_BOOTABLE = 0x01,
    BIOS_HIDDEN = 0x02,
    BIOS_REMOVABLE = 0x04,
};

// unit_config::redundant_path_state; 0 until evaluated
enum : u8 {
    PATHS_REDUNDANT = 0x01,
    PATHS_LOST = 0x02,
    PATHS_LOSS_ACKNOWLEDGED = 0x04,
};

// unit_config::cv_ctl
enum : u8 {
    CV_NEVER_REPAIR = 0x01,
    CV_NO_REPAIR_ONCE_INITIALIZED = 0x02,
    CV_NO_SURFACE_ANALYSIS = 0x04,
    CV_NO_REBUILD_COMPARE = 0x08,
    CV_NO_ZONE_SKIPPING = 0x10,
    CV_READ_PROTECTED = 0x20,
    CV_REINITIALIZE = 0x40,
    CV_WRITE_PROTECTED = 0x80,
};

// unit_config::surface_flags
enum : u8 {
    SURFACE_INIT_COMPLETE = 0x01, // the redundancy agrees with the data and may be relied on
    SURFACE_INCONSISTENCY_FOUND = 0x02,
    SURFACE_REPAIR_REQUESTED = 0x08,
    SURFACE_BAD_BLOCKS_REPORTED = 0x10,
    SURFACE_BAD_BLOCKS_THIS_PASS = 0x20,
    SURFACE_INIT_FORCED = 0x40,
    SURFACE_RPI_IN_PROGRESS = 0x80,
};

// unit_config::unit_encryption_flags
enum : u8 {
    UEF_ENCRYPTED = 0x01,
    UEF_NEEDS_KEY = 0x02,
    UEF_REKEYING = 0x08,
};

// A BIOS disk parameter table. With DPT_TRANSLATED in its signature it carries the physical geometry too.
struct disk_parameter_table {
    le<u16> cylinders;
    u8 heads;
    u8 signature;
    u8 physical_sectors;
    le<u16> write_precompensation;
    u8 reserved;
    u8 control;
    le<u16> physical_cylinders;
    u8 physical_heads;
    le<u16> landing_zone;
    u8 sectors;
    u8 checksum;
};
static_assert(sizeof(disk_parameter_table) == 16 && offsetof(disk_parameter_table, physical_cylinders) == 9 &&
              offsetof(disk_parameter_table, sectors) == 14);
constexpr u8 DPT_SIGNATURE_MASK = 0xF0;
constexpr u8 DPT_TRANSLATED = 0xA0;

// The layout and state of a unit. Its tables "by drive" are indexed by drive number, not by position in drive_list.
// In the module, the fields that change while the unit serves are read and changed by the rule written in ris/ris.h.
struct unit_config {
    u16 reserved_0;
    u8 reserved_2;
    u8 drive_type_mix;
    u8 volume_state;
    u8 data_dist_mode;
    u8 drv_cnt_bow; // the longest read-modify-write in strips; 0: half the data drives of a group
    u8 parity_dist_mode;
    u8 unit_flags;
    u8 physical_drive_count;
    u8 primary_drive_count; // data drives of a parity group, or drives of one mirror copy
    u8 ft_mode;
    u8 parity_shift_factor; // the parity moves on every 2^factor rows
    u8 spare_status;
    u8 unit_host_byte_b; // like every unit_host_ field: kept for the host and never looked at
    u8 bios_flags;
    u8 drive_list[128]; // the members, in layout order
    drive_bitmap spare_bitmap;
    u8 unit_drive_state[RIS_DRIVE_SLOTS]; // by drive
    drive_bitmap media_exchange_map;      // members declared OK without having been rebuilt
    u16 unit_host_word;
    u16 reserved_466;
    u16 distribution_factor; // blocks of a strip
    u16 lba_offset;          // added to every host block number
    u16 no_acc_yet_zones;
    u16 no_write_yet_zones;
    u8 num_parity_groups;
    u8 drives_per_group;
    u8 parity_drives_per_group;
    u8 redundant_path_state;
    u64 logical_blocks;
    u32 blocks_per_row; // data blocks of one group in one stripe row
    u16 logical_drive_erase_state;
    u8 more_unit_flags;
    u8 blk_size_shift_factor;
    u64 drive_offset; // the unit's data area on each member
    u64 blocks_per_drive;
    u32 strip_skip_bytes; // in a host buffer, between two strips of the same drive
    disk_parameter_table dpt;
    u32 reserved_532;
    u8 cv_ctl;
    u8 surface_flags;
    u8 waiting_first_write;
    u8 days_without_pass;
    u32 inconsistencies_repaired;
    u64 surface_block;
    u32 surface_pass_time; // seconds
    u32 surface_pass_count;
    u32 controller_resets;
    u32 blocks_reassigned;
    u32 cfg_sig; // the configuration signature when the unit was last created, changed or deleted
    u8 unit_host_data[16];
    u8 unique_ID[UNIT_ID_SIZE];
    u16 expansion_drives_ok;
    u8 unit_host_byte_a;
    u8 unit_encryption_flags;
    u32 split_cfg_sig;                   // of the other unit of a split or join
    u8 replacement_map[RIS_DRIVE_SLOTS]; // by drive: who holds that member's data; itself unless a spare does
    u8 mirror_copies;
    u8 reserved_869[3];
    u64 rpi_restart_block;
    u8 reserved_880[96];
};
static_assert(sizeof(unit_config) == 976 && offsetof(unit_config, drive_list) == 16 &&
              offsetof(unit_config, spare_bitmap) == 144 && offsetof(unit_config, unit_drive_state) == 176 &&
              offsetof(unit_config, media_exchange_map) == 432 && offsetof(unit_config, distribution_factor) == 468 &&
              offsetof(unit_config, logical_blocks) == 480 && offsetof(unit_config, drive_offset) == 496 &&
              offsetof(unit_config, dpt) == 516 && offsetof(unit_config, cv_ctl) == 536 &&
              offsetof(unit_config, surface_block) == 544 && offsetof(unit_config, controller_resets) == 560 &&
              offsetof(unit_config, cfg_sig) == 568 && offsetof(unit_config, unique_ID) == 588 &&
              offsetof(unit_config, split_cfg_sig) == 608 && offsetof(unit_config, replacement_map) == 612 &&
              offsetof(unit_config, mirror_copies) == 868 && offsetof(unit_config, rpi_restart_block) == 872);

// The members' drive numbers, in layout order: for (u8 drive : members(layout)).
constexpr std::span<const u8> members(const unit_config& layout)
{
    return {layout.drive_list, layout.physical_drive_count};
}

// Read whole: tasks ask it of the configuration in memory while another may change the state.
inline bool in_use(const unit_config& layout)
{
    return __atomic_load_n(&layout.volume_state, __ATOMIC_RELAXED) != VOLUME_UNUSED;
}

// logical_unit::expand_failure_reason
enum expand_abort_code : u8 {
    EXPAND_COMPLETED = 0,
    EXPAND_ABORT_NO_CACHE_MODULE = 1,
    EXPAND_ABORT_BUFFER_LOST = 2,
    EXPAND_ABORT_FAILED = 3,
    EXPAND_ABORT_CANCELLED = 4,
};

struct logical_unit {
    char volume_label[VOLUME_LABEL_SIZE];
    u32 label_tag;
    u8 expand_failure_reason;
    u8 expand_mode; // the direction: 1 up, 0 down
    u8 reserved_70[2];
    u32 expand_param;
    u8 reserved_76[52];
    unit_config current;
    unit_config pre_expansion; // meaningful only while the unit is in the expansion queue
};
static_assert(sizeof(logical_unit) == 2080 && offsetof(logical_unit, expand_param) == 72 &&
              offsetof(logical_unit, current) == 128 && offsetof(logical_unit, pre_expansion) == 1104);

// ---- Sections

struct ris_header {
    u8 drive_index; // of the drive this copy was written to; outside the CRC, and meaningless in memory
    u8 drive_index_high;
    u8 reserved_2[2];
    u32 crc; // of the on-disk bytes from the signature up to the length
    char signature[8];
    u16 version;
    u16 reserved_18;
    u32 reserved_20;
    u32 length; // to the end of the last unit record in use
    u8 reserved_28[8];
    u16 reserved_36;
    u8 reserved_38[26];
};
static_assert(sizeof(ris_header) == 64 && offsetof(ris_header, version) == 16 && offsetof(ris_header, length) == 24);

// Never set.
struct ris_section_header {
    u32 reserved_0;
    u8 reserved_4[8];
    u16 reserved_12[2];
    u32 reserved_16[2];
    u8 reserved_24[8];
};
static_assert(sizeof(ris_section_header) == 32);

// ris_controller::drive_cfg_flags
enum : u8 {
    DCF_DRIVE_CACHE_ON = 0x01,
    DCF_RETENTION_TEST = 0x02, // only as reported to the host
    DCF_EXPANSION_SKIPS_NO_ZONES = 0x04,
    DCF_REBUILD_SKIPS_NO_ZONES = 0x08,
    DCF_SKIP_UNWRITTEN_ZONES = 0x10,
    DCF_DRIVE_CACHE_OFF = 0x20,
    DCF_FAIL_ON_PREDICTION = 0x40,
    DCF_SPARE_ON_PREDICTION = 0x80,
};

// ris_controller::misc_cfg_flags
enum : u8 {
    MSCF_DEGRADED_STRIP_READ = 0x08,
    MSCF_REPORT_MIRROR_MISMATCH = 0x10,
    MSCF_NO_PARITY_EVENTS = 0x20,
    MSCF_STAGE_MIRROR_WRITES = 0x40,
};

// ris_controller::conversion_bits
constexpr u8 CONVERT_RAID6_SURFACE = 0x07;

// ris_controller::cache_status_flags
enum : u8 {
    RIS_CACHE_CONFIGURED = 0x01,
    RIS_CACHE_DISABLE_CODE_STORED = 0x02,
    RIS_CACHE_CONFIGURED_UNCHARGED = 0x04,
};

// ris_controller::cache_cfg_flags
enum : u8 {
    CCF_IGNORE_BACKUP_POWER = 0x02,
    CCF_KEEP_LARGE_WRITES = 0x04,
    CCF_BYPASS_WHEN_FULL = 0x08,
    CCF_ALWAYS_READ_AHEAD = 0x10,
    CCF_NO_PARTIAL_WRITE_PARITY = 0x20, // unless CCF_PARTIAL_WRITE_ALWAYS
    CCF_PARTIAL_WRITE_ALWAYS = 0x40,    // for flushes of RAID 4, RAID 5 and code 5 volumes
    CCF_SEQUENTIAL_WRITES_ONLY = 0x80,
};

// ris_controller::more_cache_cfg_flags: the tuning of the flush and of the dirty queue
enum : u32 {
    MCCF_NO_PULL_BACK_ON_PARTIAL_CLEAN = 0x1,
    MCCF_PULL_BACK_AFTER_FLUSH_READ = 0x2, // for every volume, not only RAID 1
    MCCF_IGNORE_BUSY_DRIVES = 0x4,
    MCCF_STRIPE_LOCKED_IS_BUSY = 0x8, // also: a flush does not start on a stripe-locked unit's first line
    MCCF_STOP_AT_FULL_STRIP = 0x10,
    MCCF_NO_RECENT_WRITE_BUSY = 0x20,
    MCCF_NO_SORTING = 0x40,
    MCCF_NO_WRITE_THROTTLE_A = 0x80,
    MCCF_ADVANCE_BY_LINES_FLUSHED = 0x100, // also: a busy line moves the elevator only past itself
    MCCF_NO_WRITE_THROTTLE_B = 0x400,      // also: every volume is held back unless tasks wait
    MCCF_NO_FLUSH_READS = 0x800,
    MCCF_EQUAL_WRITE_SHARES = 0x1000,
    MCCF_NO_WIDENING = 0x2000,
};

struct ris_cache_error {
    u32 address;
    u32 length;
};

// The controller's settings. The host_ fields are kept for the host and never looked at.
struct ris_controller {
    ris_section_header header;
    u8 host_parameters[64];
    char board_serial_number[16];
    u8 host_byte_a;
    u8 disable_elevator;
    u8 validate_command_lists;
    u8 auto_drive_slamming; // start with missing members, and rebuild, without asking the host
    u16 max_drive_queue_depth;
    u16 elevator_limit;
    u16 reserved_78;
    u16 monitor_interval; // minutes
    u8 drive_cfg_flags;
    u8 post_prompt_timeout;
    u8 rebuild_priority;
    u8 expand_priority;
    u8 host_byte_b;
    u8 device_path_selection_method;
    u8 misc_cfg_flags;
    u8 conversion_bits;
    u32 surface_delay; // idle time before surface analysis, in tenths of a second
    u32 host_word;
    u32 pci_subsystem_id;
    u16 firmware_revision; // major * 100 + minor
    u16 firmware_build;
    u32 more_cfg_flags;
    u8 reserved_98[0x168];

    u16 cache_total_mbytes;
    u16 cache_non_backed_mbytes;
    u16 mbytes_for_write_cache;
    u16 mbytes_for_read_cache;
    u16 cache_read_errors;
    u16 cache_write_errors;
    u8 cache_status_flags;
    u8 cache_disable_code;
    u8 cache_battery_count;
    u8 cache_cfg_flags;
    ris_cache_error cache_error_log[12];
    u32 more_cache_cfg_flags;
    unit_bitmap cache_disabled_map;
    u8 reserved_27c[24];
    unit_bitmap cache_failure_map; // a set bit keeps the unit FAILED
    u8 reserved_29c[0xD64];
};
static_assert(sizeof(ris_controller) == 0x1000 && offsetof(ris_controller, board_serial_number) == 0x60 &&
              offsetof(ris_controller, drive_cfg_flags) == 0x7C && offsetof(ris_controller, surface_delay) == 0x84 &&
              offsetof(ris_controller, more_cfg_flags) == 0x94 &&
              offsetof(ris_controller, cache_total_mbytes) == 0x200 &&
              offsetof(ris_controller, cache_disabled_map) == 0x274 &&
              offsetof(ris_controller, cache_failure_map) == 0x294);

struct ris_event_entry {
    u16 event_class;
    u16 subclass;
    u16 detail;
    u16 reserved;
    u32 data[5];
    u32 date;
    u32 time_of_day;
    u32 timestamp; // seconds since the controller started
    u32 sequence;
};
static_assert(sizeof(ris_event_entry) == 44 && offsetof(ris_event_entry, date) == 28);

struct ris_event_log {
    ris_section_header header;
    u16 count; // stops at RIS_EVENT_LOG_ENTRIES
    u16 next_index;
    ris_event_entry entries[RIS_EVENT_LOG_ENTRIES];
    u8 reserved[476];
};
static_assert(sizeof(ris_event_log) == 6144 && offsetof(ris_event_log, entries) == 0x24);

// ris_device_entry::flags
enum : u8 {
    RIS_DEVICE_DISK_PRESENT = 0x01,
    RIS_DEVICE_OTHER_PRESENT = 0x02,
    RIS_DEVICE_CONFIGURED = 0x04,
    RIS_DEVICE_SPARE = 0x08,
};

struct ris_device_entry {
    u8 identity[20]; // the start of a disk's serial number; the SAS address of any other device
    u8 DevType;
    u8 box_index;
    u8 phys_bay_in_box;
    u8 flags;
    u8 reserved[4];
};
static_assert(sizeof(ris_device_entry) == 28);

// ris_box_entry::flags
enum : u8 {
    RIS_BOX_IN_USE = 0x01,
    RIS_BOX_EXTERNAL = 0x02,
    RIS_BOX_MISSING = 0x04, // but it still holds configured drives
    RIS_BOX_PERSISTENT_ADDRESS = 0x08,
};

struct ris_box_entry {
    u8 sas_address[8]; // of the box's first expander
    u8 protocol;
    u8 bay_count;
    u16 port_id;
    u8 box_on_port;
    u8 reserved_13;
    u8 flags;
    u8 reserved_15[3];
    u8 first_bay_index;
    u8 distinct_bay_count;
    u8 reserved_20[4];
};
static_assert(sizeof(ris_box_entry) == 24 && offsetof(ris_box_entry, flags) == 14 &&
              offsetof(ris_box_entry, first_bay_index) == 18);

struct ris_disk_section {
    ris_section_header header;
    ris_device_entry device[RIS_DRIVE_SLOTS];
    u16 physical_drive_erase_state[RIS_DRIVE_SLOTS];
    u8 reserved_1e20[64];
    ris_box_entry box[MAX_BOXES];
    u8 reserved_1fe0[32];
};
static_assert(sizeof(ris_disk_section) == 8192 && offsetof(ris_disk_section, physical_drive_erase_state) == 0x1C20 &&
              offsetof(ris_disk_section, box) == 0x1E60);

struct ris_expansion_queue {
    u8 expand_queue_length;
    u8 expand_in_progress; // the head of the queue has begun to move data
    u8 reserved_2[6];
    u8 expand_queue_units[128];     // head first
    unit_bitmap expand_failure_map; // a set bit keeps the unit FAILED
    u8 reserved_90[120];
};
static_assert(sizeof(ris_expansion_queue) == 264 && offsetof(ris_expansion_queue, expand_failure_map) == 0x88);

constexpr u32 MAX_REMAP_BLOCKS = 8;
constexpr u64 NO_REMAP_DATA = ~u64{0};

// The counts of reassigned blocks, and the remap under way, which a restart finishes.
struct ris_remap_record {
    u16 remapped_blocks[RIS_DRIVE_SLOTS]; // by drive
    u8 in_progress;
    u8 unit;
    u8 drive;
    u8 uses_pre_expansion_layout;
    u8 reserved_204[4];
    u64 bad_blocks[MAX_REMAP_BLOCKS];     // ascending
    u64 rewrite_blocks[MAX_REMAP_BLOCKS]; // in the order found; NO_REMAP_DATA where none was saved
    u16 count;
    u8 reserved_28a[374];
};
static_assert(sizeof(ris_remap_record) == 1024 && offsetof(ris_remap_record, bad_blocks) == 0x208 &&
              offsetof(ris_remap_record, count) == 0x288);

struct ris_time {
    u32 date;
    u32 time_of_day;
};

constexpr u8 NO_REBUILD_DRIVE = 255;
// In both 32-bit position fields of a rebuild: the 64-bit pair holds the position.
constexpr u32 REBUILD_POSITION_IS_LARGE = 0xFFFFFFFF;

struct rebuild_progress {
    u8 unit;
    u8 drive_rebuilding;
    u8 source_drive; // NO_REBUILD_DRIVE when the data comes from parity
    u8 member_slot;
    u8 mirror_slot;
    u8 replacement_drive;
    u8 mirror_replacement;
    u8 replacing_working_member;
    u8 replaced_member;
    u8 read_error_drive;
    u16 hot_plug_count; // the target's, when the rebuild started
    u32 iteration_block_count;
    u32 current_block;
    u32 blocks_left_to_rebuild;
    u32 reserved_24;
    u32 compare_mode;
    u32 copy_iterations;
    u32 matched_iterations;
    u32 start_time;
    u32 reserved_44;
    u64 large_current_block;
    u64 big_blocks_left_to_rebuild;
};
static_assert(sizeof(rebuild_progress) == 64 && offsetof(rebuild_progress, compare_mode) == 28 &&
              offsetof(rebuild_progress, large_current_block) == 48);

struct ris_array_section {
    ris_section_header header;
    u32 reserved_20;
    u32 configuration_signature;
    u32 update_count; // of saves; the newest copy has the highest
    u8 units_in_use;
    u8 configured_drives;
    u8 last_unit_in_use;
    u8 reserved_2f;
    u8 drive_state[RIS_DRIVE_SLOTS]; // over all units
    u8 failure_reason[RIS_DRIVE_SLOTS];
    u8 replaced_member[RIS_DRIVE_SLOTS]; // by spare
    ris_expansion_queue expand_stuff;
    ris_remap_record remap_data;
    u8 reserved_838[8];
    ris_time last_cfg_chg_time;
    rebuild_progress rebuilds[4]; // only the first is ever filled
    u8 reserved_948[0x6C0];
    logical_unit units[MAX_UNITS];
    u8 reserved_21808[0x7F8];
};
static_assert(sizeof(ris_array_section) == 0x22000 && offsetof(ris_array_section, drive_state) == 0x30 &&
              offsetof(ris_array_section, expand_stuff) == 0x330 && offsetof(ris_array_section, remap_data) == 0x438 &&
              offsetof(ris_array_section, last_cfg_chg_time) == 0x840 &&
              offsetof(ris_array_section, rebuilds) == 0x848 && offsetof(ris_array_section, units) == 0x1008);

struct ris_image {
    ris_header header;
    u8 reserved_40[0xFC0];
    ris_controller ctlr;
    ris_event_log event_log;
    u8 reserved_3800[0x800];
    ris_disk_section disk;
    ris_array_section array_config;
};
static_assert(sizeof(ris_image) == RIS_SIZE && offsetof(ris_image, ctlr) == 0x1000 &&
              offsetof(ris_image, event_log) == 0x2000 && offsetof(ris_image, disk) == 0x4000 &&
              offsetof(ris_image, array_config) == 0x6000);

// The length of an image that holds so many unit records.
constexpr u32 ris_length(u32 unit_records)
{
    return offsetof(ris_image, array_config.units) + unit_records * sizeof(logical_unit);
}
static_assert(ris_length(0) == 28680 && ris_length(MAX_UNITS) == 0x27808);

// ---- Every placed field, where the image puts it

#define RIS_AT(field, offset) static_assert(offsetof(ris_image, field) == (offset), #field)
RIS_AT(header.drive_index, 0);
RIS_AT(header.drive_index_high, 1);
RIS_AT(header.crc, 4);
RIS_AT(header.signature, 8);
RIS_AT(header.version, 16);
RIS_AT(header.reserved_18, 18);
RIS_AT(header.reserved_20, 20);
RIS_AT(header.length, 24);
RIS_AT(header.reserved_36, 36);

RIS_AT(ctlr.header.reserved_0, 0x1000);
RIS_AT(ctlr.header.reserved_12, 0x100C);
RIS_AT(ctlr.header.reserved_16, 0x1010);
RIS_AT(ctlr.host_parameters, 0x1020);
RIS_AT(ctlr.board_serial_number, 0x1060);
RIS_AT(ctlr.host_byte_a, 0x1070);
RIS_AT(ctlr.disable_elevator, 0x1071);
RIS_AT(ctlr.validate_command_lists, 0x1072);
RIS_AT(ctlr.auto_drive_slamming, 0x1073);
RIS_AT(ctlr.max_drive_queue_depth, 0x1074);
RIS_AT(ctlr.elevator_limit, 0x1076);
RIS_AT(ctlr.reserved_78, 0x1078);
RIS_AT(ctlr.monitor_interval, 0x107A);
RIS_AT(ctlr.drive_cfg_flags, 0x107C);
RIS_AT(ctlr.post_prompt_timeout, 0x107D);
RIS_AT(ctlr.rebuild_priority, 0x107E);
RIS_AT(ctlr.expand_priority, 0x107F);
RIS_AT(ctlr.host_byte_b, 0x1080);
RIS_AT(ctlr.device_path_selection_method, 0x1081);
RIS_AT(ctlr.misc_cfg_flags, 0x1082);
RIS_AT(ctlr.conversion_bits, 0x1083);
RIS_AT(ctlr.surface_delay, 0x1084);
RIS_AT(ctlr.host_word, 0x1088);
RIS_AT(ctlr.pci_subsystem_id, 0x108C);
RIS_AT(ctlr.firmware_revision, 0x1090);
RIS_AT(ctlr.firmware_build, 0x1092);
RIS_AT(ctlr.more_cfg_flags, 0x1094);
RIS_AT(ctlr.cache_total_mbytes, 0x1200);
RIS_AT(ctlr.cache_non_backed_mbytes, 0x1202);
RIS_AT(ctlr.mbytes_for_write_cache, 0x1204);
RIS_AT(ctlr.mbytes_for_read_cache, 0x1206);
RIS_AT(ctlr.cache_read_errors, 0x1208);
RIS_AT(ctlr.cache_write_errors, 0x120A);
RIS_AT(ctlr.cache_status_flags, 0x120C);
RIS_AT(ctlr.cache_disable_code, 0x120D);
RIS_AT(ctlr.cache_battery_count, 0x120E);
RIS_AT(ctlr.cache_cfg_flags, 0x120F);
RIS_AT(ctlr.cache_error_log, 0x1210);
RIS_AT(ctlr.cache_error_log[11].length, 0x126C);
RIS_AT(ctlr.more_cache_cfg_flags, 0x1270);
RIS_AT(ctlr.cache_disabled_map.words[1], 0x1278);
RIS_AT(ctlr.cache_failure_map.words[0], 0x1294);
RIS_AT(ctlr.cache_failure_map.words[1], 0x1298);

RIS_AT(event_log.header, 0x2000);
RIS_AT(event_log.count, 0x2020);
RIS_AT(event_log.next_index, 0x2022);
RIS_AT(event_log.entries[0].event_class, 0x2024);
RIS_AT(event_log.entries[0].subclass, 0x2026);
RIS_AT(event_log.entries[0].detail, 0x2028);
RIS_AT(event_log.entries[0].data, 0x2024 + 8);
RIS_AT(event_log.entries[0].sequence, 0x2024 + 40);
RIS_AT(event_log.entries[127], 0x2024 + 44 * 127);

RIS_AT(disk.header, 0x4000);
RIS_AT(disk.device[0].identity, 0x4020);
RIS_AT(disk.device[0].DevType, 0x4020 + 20);
RIS_AT(disk.device[0].box_index, 0x4020 + 21);
RIS_AT(disk.device[0].phys_bay_in_box, 0x4020 + 22);
RIS_AT(disk.device[0].flags, 0x4020 + 23);
RIS_AT(disk.device[255], 0x4020 + 28 * 255);
RIS_AT(disk.physical_drive_erase_state[0], 0x5C20);
RIS_AT(disk.physical_drive_erase_state[255], 0x5C20 + 2 * 255);
RIS_AT(disk.box[0].sas_address, 0x5E60);
RIS_AT(disk.box[0].protocol, 0x5E60 + 8);
RIS_AT(disk.box[0].bay_count, 0x5E60 + 9);
RIS_AT(disk.box[0].port_id, 0x5E60 + 10);
RIS_AT(disk.box[0].box_on_port, 0x5E60 + 12);
RIS_AT(disk.box[0].flags, 0x5E60 + 14);
RIS_AT(disk.box[0].first_bay_index, 0x5E60 + 18);
RIS_AT(disk.box[0].distinct_bay_count, 0x5E60 + 19);
RIS_AT(disk.box[15], 0x5E60 + 24 * 15);

RIS_AT(array_config.header, 0x6000);
RIS_AT(array_config.reserved_20, 0x6020);
RIS_AT(array_config.configuration_signature, 0x6024);
RIS_AT(array_config.update_count, 0x6028);
RIS_AT(array_config.units_in_use, 0x602C);
RIS_AT(array_config.configured_drives, 0x602D);
RIS_AT(array_config.last_unit_in_use, 0x602E);
RIS_AT(array_config.drive_state, 0x6030);
RIS_AT(array_config.failure_reason, 0x6130);
RIS_AT(array_config.replaced_member, 0x6230);
RIS_AT(array_config.expand_stuff.expand_queue_length, 0x6330);
RIS_AT(array_config.expand_stuff.expand_in_progress, 0x6331);
RIS_AT(array_config.expand_stuff.expand_queue_units, 0x6338);
RIS_AT(array_config.expand_stuff.expand_failure_map.words[0], 0x63B8);
RIS_AT(array_config.expand_stuff.expand_failure_map.words[1], 0x63BC);
RIS_AT(array_config.remap_data.remapped_blocks, 0x6438);
RIS_AT(array_config.remap_data.in_progress, 0x6638);
RIS_AT(array_config.remap_data.unit, 0x6639);
RIS_AT(array_config.remap_data.drive, 0x663A);
RIS_AT(array_config.remap_data.uses_pre_expansion_layout, 0x663B);
RIS_AT(array_config.remap_data.bad_blocks, 0x6640);
RIS_AT(array_config.remap_data.rewrite_blocks, 0x6680);
RIS_AT(array_config.remap_data.count, 0x66C0);
RIS_AT(array_config.last_cfg_chg_time.date, 0x6840);
RIS_AT(array_config.last_cfg_chg_time.time_of_day, 0x6844);
RIS_AT(array_config.rebuilds[0], 0x6848);
RIS_AT(array_config.rebuilds[3], 0x6848 + 64 * 3);
RIS_AT(array_config.units[0], 0x7008);
RIS_AT(array_config.units[63], 0x7008 + 2080 * 63);
#undef RIS_AT

#define REBUILD_AT(field, offset) static_assert(offsetof(rebuild_progress, field) == (offset), #field)
REBUILD_AT(hot_plug_count, 10);
REBUILD_AT(iteration_block_count, 12);
REBUILD_AT(current_block, 16);
REBUILD_AT(blocks_left_to_rebuild, 20);
REBUILD_AT(compare_mode, 28);
REBUILD_AT(copy_iterations, 32);
REBUILD_AT(matched_iterations, 36);
REBUILD_AT(large_current_block, 48);
REBUILD_AT(big_blocks_left_to_rebuild, 56);
#undef REBUILD_AT

#define UNIT_AT(field, offset) static_assert(offsetof(logical_unit, field) == (offset), #field)
UNIT_AT(volume_label, 0);
UNIT_AT(label_tag, 64);
UNIT_AT(expand_failure_reason, 68);
UNIT_AT(expand_mode, 69);
UNIT_AT(expand_param, 72);
UNIT_AT(current, 128);
UNIT_AT(pre_expansion, 1104);
#undef UNIT_AT

#define LAYOUT_AT(field, offset) static_assert(offsetof(unit_config, field) == (offset), #field)
LAYOUT_AT(reserved_0, 0);
LAYOUT_AT(drive_type_mix, 3);
LAYOUT_AT(volume_state, 4);
LAYOUT_AT(data_dist_mode, 5);
LAYOUT_AT(drv_cnt_bow, 6);
LAYOUT_AT(parity_dist_mode, 7);
LAYOUT_AT(unit_flags, 8);
LAYOUT_AT(physical_drive_count, 9);
LAYOUT_AT(primary_drive_count, 10);
LAYOUT_AT(ft_mode, 11);
LAYOUT_AT(parity_shift_factor, 12);
LAYOUT_AT(spare_status, 13);
LAYOUT_AT(unit_host_byte_b, 14);
LAYOUT_AT(bios_flags, 15);
LAYOUT_AT(drive_list, 16);
LAYOUT_AT(spare_bitmap, 144);
LAYOUT_AT(unit_drive_state, 176);
LAYOUT_AT(media_exchange_map, 432);
LAYOUT_AT(unit_host_word, 464);
LAYOUT_AT(reserved_466, 466);
LAYOUT_AT(distribution_factor, 468);
LAYOUT_AT(lba_offset, 470);
LAYOUT_AT(no_acc_yet_zones, 472);
LAYOUT_AT(no_write_yet_zones, 474);
LAYOUT_AT(num_parity_groups, 476);
LAYOUT_AT(drives_per_group, 477);
LAYOUT_AT(parity_drives_per_group, 478);
LAYOUT_AT(redundant_path_state, 479);
LAYOUT_AT(logical_blocks, 480);
LAYOUT_AT(blocks_per_row, 488);
LAYOUT_AT(logical_drive_erase_state, 492);
LAYOUT_AT(more_unit_flags, 494);
LAYOUT_AT(blk_size_shift_factor, 495);
LAYOUT_AT(drive_offset, 496);
LAYOUT_AT(blocks_per_drive, 504);
LAYOUT_AT(strip_skip_bytes, 512);
LAYOUT_AT(dpt, 516);
LAYOUT_AT(dpt.cylinders, 516);
LAYOUT_AT(dpt.heads, 518);
LAYOUT_AT(dpt.write_precompensation, 521);
LAYOUT_AT(dpt.physical_cylinders, 525);
LAYOUT_AT(dpt.landing_zone, 528);
LAYOUT_AT(dpt.sectors, 530);
LAYOUT_AT(reserved_532, 532);
LAYOUT_AT(cv_ctl, 536);
LAYOUT_AT(surface_flags, 537);
LAYOUT_AT(waiting_first_write, 538);
LAYOUT_AT(days_without_pass, 539);
LAYOUT_AT(inconsistencies_repaired, 540);
LAYOUT_AT(surface_block, 544);
LAYOUT_AT(surface_pass_time, 552);
LAYOUT_AT(surface_pass_count, 556);
LAYOUT_AT(controller_resets, 560);
LAYOUT_AT(blocks_reassigned, 564);
LAYOUT_AT(cfg_sig, 568);
LAYOUT_AT(unit_host_data, 572);
LAYOUT_AT(unique_ID, 588);
LAYOUT_AT(expansion_drives_ok, 604);
LAYOUT_AT(unit_host_byte_a, 606);
LAYOUT_AT(unit_encryption_flags, 607);
LAYOUT_AT(split_cfg_sig, 608);
LAYOUT_AT(replacement_map, 612);
LAYOUT_AT(mirror_copies, 868);
LAYOUT_AT(rpi_restart_block, 872);
LAYOUT_AT(reserved_880, 880);
#undef LAYOUT_AT
