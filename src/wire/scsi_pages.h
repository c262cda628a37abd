// What a SCSI device tells of itself: vital product data, capacity, mode pages, log pages and its list of LUNs.
#pragma once

#include "wire/ata.h"
#include "wire/ciss.h"
#include "wire/scsi.h"

// ---- Commands that only name a page and a length ----

// REQUEST SENSE, MODE SENSE(6), MODE SELECT(6), START STOP UNIT, REASSIGN BLOCKS.
struct page6_cdb {
    u8 opcode;
    u8 flags;
    u8 page;
    u8 subpage;
    u8 length;
    u8 control;
};
static_assert(sizeof(page6_cdb) == 6);

// MODE SENSE(10), LOG SENSE, LOG SELECT, READ DEFECT DATA(10).
struct page10_cdb {
    u8 opcode;
    u8 flags;
    u8 page;
    u8 subpage;
    u8 reserved[3];
    be<u16> length;
    u8 control;
};
static_assert(sizeof(page10_cdb) == 10 && offsetof(page10_cdb, length) == 7);

struct start_stop_cdb {
    u8 opcode;
    u8 flags;
    u8 reserved[2];
    u8 action;
    u8 control;
};
constexpr u8 START_STOP_IMMEDIATE = 0x01; // in `flags`
constexpr u8 START_STOP_START = 0x01;     // in `action`

// ---- Vital product data ----

enum vpd_page_code : u8 {
    VPD_SUPPORTED_PAGES = 0x00,
    VPD_SERIAL_NUMBER = 0x80,
    VPD_DEVICE_IDENTIFICATION = 0x83,
    VPD_EXTENDED_INQUIRY = 0x86,
    VPD_ATA_INFORMATION = 0x89,
    VPD_BLOCK_LIMITS = 0xB0,
    VPD_BLOCK_CHARACTERISTICS = 0xB1,
    VPD_VOLUME_GEOMETRY = 0xC1,
    VPD_VOLUME_ACCELERATION = 0xC2,
};

struct vpd_header {
    u8 peripheral;
    u8 page;
    be<u16> length; // of what follows
};

enum : u8 {
    CODE_SET_BINARY = 0x01,
    CODE_SET_ASCII = 0x02,
    DESIGNATOR_VENDOR_SPECIFIC = 0x00,
    DESIGNATOR_NAA = 0x03,
};

struct vpd_designator {
    u8 code_set;
    u8 type;
    u8 reserved;
    u8 length;
};

enum : u8 {
    EXTENDED_INQUIRY_CORRECTION_DISABLE = 0x04,
    EXTENDED_INQUIRY_WRITE_UNCORRECTABLE = 0x08,
};

struct vpd_extended_inquiry {
    vpd_header header;
    u8 protection;
    u8 queuing;
    u8 write_features;
    u8 reserved[57];
};
static_assert(sizeof(vpd_extended_inquiry) == 64);

struct vpd_ata_information {
    vpd_header header;
    u8 reserved[4];
    char translator_vendor[8];
    char translator_product[16];
    char translator_revision[4];
    u8 signature[20];
    u8 command;
    u8 reserved_2[3];
    ata_identify_data identify;
};
static_assert(sizeof(vpd_ata_information) == 572 && offsetof(vpd_ata_information, signature) == 36);

struct vpd_block_limits {
    vpd_header header;
    u8 reserved[2];
    be<u16> optimal_granularity;
    be<u32> maximum_transfer;
    be<u32> optimal_transfer;
    u8 reserved_2[48];
};
static_assert(sizeof(vpd_block_limits) == 64);

constexpr u16 ROTATION_SOLID_STATE = 1;

struct vpd_block_characteristics {
    vpd_header header;
    be<u16> rotation_rate;
    u8 reserved[58];
};
static_assert(sizeof(vpd_block_characteristics) == 64);

// ---- Capacity ----

constexpr u8 CAPACITY_PARTIAL_MEDIUM = 0x01; // in the `partial` byte of both commands
constexpr u32 CAPACITY_NEEDS_16 = 0xFFFFFFFF;
constexpr u8 CAPACITY_EXPONENT_MASK = 0x0F;
constexpr u16 CAPACITY_ALIGNMENT_MASK = 0x3FFF;
constexpr u16 CAPACITY_UNMAPPED_READ_ZEROS = 0x4000; // in `lowest_aligned_block`, above the alignment

struct capacity10_cdb {
    u8 opcode;
    u8 flags;
    be<u32> block;
    u8 reserved[2];
    u8 partial;
    u8 control;
};
static_assert(sizeof(capacity10_cdb) == 10);

struct capacity16_cdb {
    u8 opcode;
    u8 service_action;
    be<u64> block;
    be<u32> allocation;
    u8 partial;
    u8 control;
};
static_assert(sizeof(capacity16_cdb) == 16);

struct capacity10_data {
    be<u32> last_block;
    be<u32> block_length;
};

struct capacity16_data {
    be<u64> last_block;
    be<u32> block_length;
    u8 protection;
    u8 exponents;
    be<u16> lowest_aligned_block;
    u8 reserved[16];
};
static_assert(sizeof(capacity16_data) == 32);

// ---- Mode pages ----

enum mode_page_code : u8 {
    MODE_PAGE_NONE = 0x00,
    MODE_PAGE_ERROR_RECOVERY = 0x01,
    MODE_PAGE_FORMAT = 0x03,
    MODE_PAGE_GEOMETRY = 0x04,
    MODE_PAGE_CACHING = 0x08,
    MODE_PAGE_CONTROL = 0x0A,
    MODE_PAGE_PROTOCOL_UNIT = 0x18,
    MODE_PAGE_PROTOCOL_PORT = 0x19,
    MODE_PAGE_EXCEPTIONS = 0x1C,
    MODE_PAGE_ALL = 0x3F,
};

// Beside the page code, in the CDB.
constexpr u8 MODE_PAGE_CODE_MASK = 0x3F;
constexpr u8 MODE_VALUES_MASK = 0xC0;
constexpr u8 MODE_VALUES_CURRENT = 0x00;
constexpr u8 MODE_VALUES_CHANGEABLE = 0x40;
constexpr u8 MODE_VALUES_DEFAULT = 0x80;
constexpr u8 MODE_VALUES_SAVED = 0xC0;

enum : u8 {
    MODE_SENSE_NO_DESCRIPTOR = 0x08, // CDB flags
    MODE_SENSE_LONG_DESCRIPTOR = 0x10,
    MODE_SELECT_SAVE_PAGES = 0x01,
    MODE_SELECT_PAGE_FORMAT = 0x10,
    MODE_WRITE_PROTECTED = 0x80,  // `device_specific`
    MODE_PAGE_HAS_SUBPAGE = 0x40, // beside the page code, in the page
    MODE_PAGE_SAVEABLE = 0x80,
    MODE_ALL_SUBPAGES = 0xFF,
    MODE_SUBPAGE_PHY_CONTROL = 0x01,
};

// The `flags` of a page, by page.
enum : u8 {
    RECOVERY_POST_ERROR = 0x04,
    RECOVERY_AUTO_REALLOCATE = 0xC0,
    CACHING_READ_DISABLED = 0x01,
    CACHING_WRITE_ENABLED = 0x04,
    CONTROL_DESCRIPTOR_SENSE = 0x04,
    PROTOCOL_UNIT_TRANSPORT_RETRIES = 0x10,
    PROTOCOL_PORT_READY_LED = 0x10,
    EXCEPTIONS_DISABLED = 0x08,
};

// Their `more_flags`.
enum : u8 {
    CONTROL_UNRESTRICTED_REORDERING = 0x10,
    EXCEPTIONS_METHOD_MASK = 0x0F,
    EXCEPTIONS_AS_RECOVERED_ERROR = 0x04,
};

struct mode_header6 {
    u8 data_length; // of what follows
    u8 medium_type;
    u8 device_specific;
    u8 descriptor_length;
};

struct mode_header10 {
    be<u16> data_length;
    u8 medium_type;
    u8 device_specific;
    u8 long_descriptors;
    u8 reserved;
    be<u16> descriptor_length;
};
static_assert(sizeof(mode_header10) == 8);

struct mode_block_descriptor {
    be<u32> blocks;
    u8 density;
    be<u32, 3> block_length;
};
static_assert(sizeof(mode_block_descriptor) == 8);

struct mode_long_block_descriptor {
    be<u64> blocks;
    u8 reserved[4];
    be<u32> block_length;
};
static_assert(sizeof(mode_long_block_descriptor) == 16);

// How every page without a subpage begins.
struct mode_page_start {
    u8 code;
    u8 length; // of what follows
    u8 flags;
    u8 more_flags;
};

struct mode_error_recovery_page {
    mode_page_start start; // `more_flags` is the read retry count
    u8 reserved[4];
    u8 write_retries;
    u8 reserved_2[3];
};
static_assert(sizeof(mode_error_recovery_page) == 12);

constexpr u8 FORMAT_SOFT_AND_HARD_SECTORS = 0xC0;

struct mode_format_page {
    mode_page_start start;
    u8 reserved[6];
    be<u16> sectors_per_track;
    be<u16> sector_size;
    u8 reserved_2[6];
    u8 sectoring;
    u8 reserved_3[3];
};
static_assert(sizeof(mode_format_page) == 24 && offsetof(mode_format_page, sectoring) == 20);

struct mode_geometry_page {
    u8 code;
    u8 length;
    be<u32, 3> cylinders;
    u8 heads;
    be<u32, 3> precompensation_cylinder;
    be<u32, 3> reduced_current_cylinder;
    u8 reserved[8];
    be<u16> rotation_rate;
    u8 reserved_2[2];
};
static_assert(sizeof(mode_geometry_page) == 24 && offsetof(mode_geometry_page, rotation_rate) == 20);

struct mode_caching_page {
    mode_page_start start;
    be<u16> no_prefetch_length;
    be<u16> minimum_prefetch;
    be<u16> maximum_prefetch;
    be<u16> prefetch_ceiling;
    u8 reserved[8];
};
static_assert(sizeof(mode_caching_page) == 20);

// Also the shape of the informational exceptions page.
struct mode_control_page {
    mode_page_start start;
    u8 reserved[8];
};
static_assert(sizeof(mode_control_page) == 12);

constexpr u8 PROTOCOL_SAS = 0x06;

// Without the descriptors of the phys, which follow it.
struct mode_phy_control_page {
    u8 code;
    u8 subpage;
    be<u16> length;
    u8 reserved;
    u8 protocol;
    u8 generation;
    u8 phy_count;
};
static_assert(sizeof(mode_phy_control_page) == 8);

// A MODE SENSE(6) answer with one block descriptor and one page.
template <typename Page>
struct mode_answer {
    mode_header6 header;
    mode_block_descriptor descriptor;
    Page page;
};

// ---- Log pages ----

enum log_page_code : u8 {
    LOG_PAGE_SUPPORTED = 0x00,
    LOG_PAGE_TEMPERATURE = 0x0D,
    LOG_PAGE_APPLICATION_CLIENT = 0x0F,
    LOG_PAGE_SELF_TEST = 0x10,
    LOG_PAGE_BACKGROUND_SCAN = 0x15,
    LOG_PAGE_EXCEPTIONS = 0x2F,
    LOG_PAGE_SSD_WEAR = 0x36,
};

constexpr u8 LOG_VALUES_CUMULATIVE = 0x40; // beside the page code, in the CDB
constexpr u8 LOG_PAGE_MASK = 0x3F;         // the page code, in the CDB

struct log_page_header {
    u8 page;
    u8 subpage;
    be<u16> length; // of what follows
};

// The self-test results page as far as its first entry, the latest test.
struct self_test_log_start {
    log_page_header header;
    be<u16> parameter;
    u8 parameter_flags;
    u8 parameter_length;
    u8 code_and_result; // the test's code in the top three bits, its result under SELF_TEST_RESULT_MASK
};
static_assert(sizeof(self_test_log_start) == 9);

constexpr u8 SELF_TEST_RESULT_MASK = 0x0F;

// ---- REPORT LUNS, and the device identifier ----

struct lun_list_header {
    be<u32> length; // of the entries
    u8 format;
    u8 reserved[3];
};

constexpr u32 LUN_ADDRESS_SIZE = 8;

enum : u8 {
    SERVICE_REPORT_IDENTIFIER = 0x05,
    SERVICE_SET_IDENTIFIER = 0x06,
};

struct report_opcodes_cdb {
    u8 opcode;
    u8 service_action;
    u8 options;
    u8 requested_opcode;
    be<u16> requested_service_action;
    be<u32> allocation;
    u8 reserved_10;
    u8 control;
};
static_assert(sizeof(report_opcodes_cdb) == 12);

// report_opcodes_cdb::options, and the SUPPORT field of the answer for one command
enum : u8 {
    REPORTING_OPTIONS_MASK = 0x07,
    REPORT_ONE_COMMAND = 0x01,
    REPORT_ONE_COMMAND_WITH_ACTION = 0x02,
    COMMAND_SUPPORT_MASK = 0x07,
    COMMAND_NOT_SUPPORTED = 0x01,
    COMMAND_SUPPORTED_BY_STANDARD = 0x03,
};

// The answer for one command: this header, then the command's usage map of `cdb_size` bytes, whose first byte is its
// operation code and which holds the service action where the command has it.
struct one_command_answer {
    u8 reserved;
    u8 support;
    be<u16> cdb_size;
};
static_assert(sizeof(one_command_answer) == 4);

// The answer for all commands: a big-endian u32 of the length that follows, then one of these a command or service
// action.
struct command_descriptor {
    u8 opcode;
    u8 reserved_1;
    be<u16> service_action;
    u8 reserved_4;
    u8 flags; // COMMAND_HAS_SERVICE_ACTION
    be<u16> cdb_size;
};
static_assert(sizeof(command_descriptor) == 8 && offsetof(command_descriptor, cdb_size) == 6);

enum : u8 {
    COMMAND_HAS_SERVICE_ACTION = 0x01, // SERVACTV
};

struct identifier_cdb {
    u8 opcode;
    u8 service_action;
    u8 reserved[4];
    be<u32> length; // allocation, or parameter list
    u8 reserved_10;
    u8 control;
};
static_assert(sizeof(identifier_cdb) == 12 && offsetof(identifier_cdb, length) == 6);

constexpr u32 DEVICE_LABEL_SIZE = 64;

// REPORT DEVICE IDENTIFIER.
struct device_identifier_data {
    be<u32> length; // of what follows
    be<u32> tag;
    char label[DEVICE_LABEL_SIZE];
};
static_assert(sizeof(device_identifier_data) == 72);

// SET DEVICE IDENTIFIER.
struct device_identifier_parameters {
    u8 tag[4];
    char label[DEVICE_LABEL_SIZE];
};
static_assert(sizeof(device_identifier_parameters) == 68);

// ---- What the controller answers for its volumes and for its own LUN ----

// Its standard INQUIRY data.
struct target_inquiry_data {
    inquiry_data standard;
    char hardware_revision; // the controller's, as a letter; 0 for a volume
    u8 reserved[19];
};
static_assert(sizeof(target_inquiry_data) == 56);

template <u32 Count>
struct vpd_page_list {
    vpd_header header;
    u8 pages[Count];
};

struct vpd_serial_number_page {
    vpd_header header;
    char serial_number[16];
};
static_assert(sizeof(vpd_serial_number_page) == 20);

// Two designators: the identifier, and a number of the controller's own.
struct vpd_identification_page {
    vpd_header header;
    vpd_designator identifier_designator;
    u8 identifier[16];
    vpd_designator number_designator;
    le<u32> number;
};
static_assert(sizeof(vpd_identification_page) == 32 && offsetof(vpd_identification_page, number) == 28);

// A volume's geometry as the host's boot firmware sees it, and its fault tolerance.
struct vpd_volume_geometry_page {
    vpd_header header;
    be<u16> cylinders;
    u8 heads;
    u8 sectors;
    u8 fault_tolerance;
    u8 reserved[3];
};
static_assert(sizeof(vpd_volume_geometry_page) == 12 && offsetof(vpd_volume_geometry_page, fault_tolerance) == 8);

// vpd_volume_acceleration_page::flags
enum : u8 {
    VOLUME_RAID_OFFLOAD_CONFIGURED = 0x01,
    VOLUME_ACCELERATED_PATH_ENABLED = 0x02,
};

struct vpd_volume_acceleration_page {
    vpd_header header;
    u8 flags;
    u8 reserved[3];
};
static_assert(sizeof(vpd_volume_acceleration_page) == 8);

// REPORT LUNS, and the controller's own reports of its logical and physical LUNs, which share its CDB's layout.
struct report_luns_cdb {
    u8 opcode;
    u8 select; // the format of the entries
    u8 reserved[4];
    be<u32> allocation;
    u8 reserved_10;
    u8 control;
};
static_assert(sizeof(report_luns_cdb) == 12 && offsetof(report_luns_cdb, allocation) == 6);

// lun_list_header::format and report_luns_cdb::select of the logical report
enum : u8 {
    LOGICAL_LUNS_WITH_IDENTIFIERS = 0x01,
    LOGICAL_LUNS_ECHOED_FLAG = 0x10, // means nothing to the controller, which only hands it back
};

// Of the physical report.
enum : u8 {
    PHYSICAL_LUNS_ADDRESSES = 0,
    PHYSICAL_LUNS_NODE_IDENTIFIERS = 1,
    PHYSICAL_LUNS_DEVICE_DETAILS = 2,
};

struct logical_lun_entry {
    ciss_lun_address address;
    u8 unique_id[16];
};
static_assert(sizeof(logical_lun_entry) == 24);

struct physical_lun_node_entry {
    ciss_lun_address address;
    u8 reserved[8];
    be<u64> sas_address;
};
static_assert(sizeof(physical_lun_node_entry) == 24);

// physical_lun_device_entry::device_flags
enum : u8 {
    PHYSICAL_LUN_DISK = 0x02,
    PHYSICAL_LUN_OTHER_DEVICE = 0x03,
    PHYSICAL_LUN_UNCONFIGURED = 0x04,
};

struct physical_lun_device_entry {
    ciss_lun_address address;
    be<u64> sas_address;
    u8 device_type;
    u8 device_flags;
    u8 lun_count;
    u8 paths; // a bit for each that is present
    be<u32> path_value;
};
static_assert(sizeof(physical_lun_device_entry) == 24 && offsetof(physical_lun_device_entry, path_value) == 20);
