// SCSI as the public standards have it: opcodes, status, sense data, and the commands that every layer meets.
#pragma once

#include "wire/endian.h"

constexpr u32 SCSI_BLOCK_SIZE = 512;
constexpr u32 SCSI_CDB_SIZE = 16;

enum scsi_opcode : u8 {
    SCSI_TEST_UNIT_READY = 0x00,
    SCSI_REZERO_UNIT = 0x01,
    SCSI_REQUEST_SENSE = 0x03,
    SCSI_FORMAT_UNIT = 0x04,
    SCSI_REASSIGN_BLOCKS = 0x07,
    SCSI_READ_6 = 0x08,
    SCSI_WRITE_6 = 0x0A,
    SCSI_SEEK_6 = 0x0B,
    SCSI_INQUIRY = 0x12,
    SCSI_VERIFY_6 = 0x13,
    SCSI_MODE_SELECT_6 = 0x15,
    SCSI_RESERVE_6 = 0x16,
    SCSI_RELEASE_6 = 0x17,
    SCSI_MODE_SENSE_6 = 0x1A,
    SCSI_START_STOP_UNIT = 0x1B,
    SCSI_RECEIVE_DIAGNOSTIC = 0x1C,
    SCSI_SEND_DIAGNOSTIC = 0x1D,
    SCSI_READ_CAPACITY_10 = 0x25,
    SCSI_READ_10 = 0x28,
    SCSI_WRITE_10 = 0x2A,
    SCSI_SEEK_10 = 0x2B,
    SCSI_WRITE_AND_VERIFY_10 = 0x2E,
    SCSI_VERIFY_10 = 0x2F,
    SCSI_SYNCHRONIZE_CACHE_10 = 0x35,
    SCSI_READ_DEFECT_DATA_10 = 0x37,
    SCSI_WRITE_BUFFER = 0x3B,
    SCSI_READ_BUFFER = 0x3C,
    SCSI_READ_LONG_10 = 0x3E,
    SCSI_WRITE_LONG_10 = 0x3F,
    SCSI_WRITE_SAME_10 = 0x41,
    SCSI_UNMAP = 0x42,
    SCSI_SANITIZE = 0x48,
    SCSI_GET_EVENT_STATUS = 0x4A,
    SCSI_LOG_SELECT = 0x4C,
    SCSI_LOG_SENSE = 0x4D,
    SCSI_MODE_SELECT_10 = 0x55,
    SCSI_RESERVE_10 = 0x56,
    SCSI_RELEASE_10 = 0x57,
    SCSI_MODE_SENSE_10 = 0x5A,
    SCSI_ATA_PASS_THROUGH_16 = 0x85,
    SCSI_READ_16 = 0x88,
    SCSI_WRITE_16 = 0x8A,
    SCSI_WRITE_AND_VERIFY_16 = 0x8E,
    SCSI_VERIFY_16 = 0x8F,
    SCSI_SYNCHRONIZE_CACHE_16 = 0x91,
    SCSI_WRITE_SAME_16 = 0x93,
    SCSI_SERVICE_ACTION_IN_16 = 0x9E,
    SCSI_SERVICE_ACTION_OUT_16 = 0x9F,
    SCSI_REPORT_LUNS = 0xA0,
    SCSI_ATA_PASS_THROUGH_12 = 0xA1,
    SCSI_MAINTENANCE_IN = 0xA3,
    SCSI_MAINTENANCE_OUT = 0xA4,
    SCSI_READ_12 = 0xA8,
    SCSI_WRITE_12 = 0xAA,
    SCSI_WRITE_AND_VERIFY_12 = 0xAE,
    SCSI_VERIFY_12 = 0xAF,
};

enum : u8 {
    SERVICE_ACTION_MASK = 0x1F,
    SERVICE_REPORT_SUPPORTED_OPCODES = 0x0C, // of MAINTENANCE IN
    SERVICE_READ_CAPACITY_16 = 0x10,
    SERVICE_WRITE_LONG_16 = 0x11,
};

// The status byte as it travels.
enum scsi_status_byte : u8 {
    SCSI_STATUS_GOOD = 0x00,
    SCSI_STATUS_CHECK_CONDITION = 0x02,
    SCSI_STATUS_BUSY = 0x08,
    SCSI_STATUS_RESERVATION_CONFLICT = 0x18,
    SCSI_STATUS_TASK_SET_FULL = 0x28,
};

// ---- Reads and writes ----

constexpr u8 CDB_FORCE_UNIT_ACCESS = 0x08;

// VERIFY's byte check, in `flags`: 0 checks the medium alone, VERIFY_COMPARE compares it with the data sent.
enum : u8 {
    VERIFY_BYTE_CHECK_MASK = 0x06,
    VERIFY_COMPARE = 0x02,
};

struct rw6_cdb {
    u8 opcode;
    be<u32, 3> block; // 21 bits
    u8 count;         // 0 stands for 256
    u8 control;
};
static_assert(sizeof(rw6_cdb) == 6);

// Also the shape of VERIFY, SYNCHRONIZE CACHE, WRITE LONG, WRITE SAME and READ CAPACITY.
struct rw10_cdb {
    u8 opcode;
    u8 flags;
    be<u32> block;
    u8 group;
    be<u16> count;
    u8 control;
};
static_assert(sizeof(rw10_cdb) == 10 && offsetof(rw10_cdb, count) == 7);

struct rw12_cdb {
    u8 opcode;
    u8 flags;
    be<u32> block;
    be<u32> count;
    u8 group;
    u8 control;
};
static_assert(sizeof(rw12_cdb) == 12);

struct rw16_cdb {
    u8 opcode;
    u8 flags; // or the service action
    be<u64> block;
    be<u32> count;
    u8 group;
    u8 control;
};
static_assert(sizeof(rw16_cdb) == 16 && offsetof(rw16_cdb, count) == 10);

// WRITE LONG(16), a service action of SERVICE ACTION OUT(16).
struct write_long16_cdb {
    u8 opcode;
    u8 service_action; // and the flags of WRITE LONG above it
    be<u64> block;
    u8 reserved[2];
    be<u16> length;
    u8 reserved_14;
    u8 control;
};
static_assert(sizeof(write_long16_cdb) == 16 && offsetof(write_long16_cdb, length) == 12);

// REASSIGN BLOCKS: the CDB's flags, and the parameter list, a header and then the blocks in ascending order.
enum : u8 {
    REASSIGN_LONG_LBA = 0x02, // the blocks are 8 bytes long, not 4
};

struct reassign_list_header {
    u8 reserved[2];
    be<u16> length; // in bytes, of the blocks that follow
};
static_assert(sizeof(reassign_list_header) == 4);

// ---- INQUIRY ----

constexpr u8 INQUIRY_VITAL_PRODUCT_DATA = 0x01;

struct inquiry_cdb {
    u8 opcode;
    u8 flags;
    u8 page;
    be<u16> allocation;
    u8 control;
};
static_assert(sizeof(inquiry_cdb) == 6);

enum : u8 {
    PERIPHERAL_TYPE_MASK = 0x1F,
    PERIPHERAL_QUALIFIER_MASK = 0xE0,
    PERIPHERAL_NOT_CONNECTED = 0x20,
    PERIPHERAL_NOT_SUPPORTED = 0x60,
};

enum scsi_device_type : u8 {
    TYPE_DISK = 0x00,
    TYPE_TAPE = 0x01,
    TYPE_PROCESSOR = 0x03,
    TYPE_OPTICAL = 0x05,
    TYPE_MEDIUM_CHANGER = 0x08,
    TYPE_ARRAY_CONTROLLER = 0x0C,
    TYPE_ENCLOSURE = 0x0D,
    TYPE_UNKNOWN = 0x1F,
};

struct inquiry_data {
    u8 peripheral;
    u8 removable;
    u8 version;
    u8 response_format;
    u8 additional_length;
    u8 capabilities[3];
    char vendor[8];
    char product[16];
    char revision[4];
};
static_assert(sizeof(inquiry_data) == 36);

// ---- Sense data ----

enum : u8 {
    SENSE_RESPONSE_MASK = 0x7F,
    SENSE_FIXED = 0x70,
    SENSE_FIXED_DEFERRED = 0x71,
    SENSE_DESCRIPTOR = 0x72,
    SENSE_DESCRIPTOR_DEFERRED = 0x73,
    SENSE_INFORMATION_VALID = 0x80, // in a fixed `response_code`, and in a descriptor's `information_flags`
    SENSE_KEY_MASK = 0x0F,
    SENSE_INCORRECT_LENGTH = 0x20, // ILI, beside the key of fixed-format sense data
};

enum scsi_sense_key : u8 {
    SENSE_NO_SENSE = 0x0,
    SENSE_RECOVERED_ERROR = 0x1,
    SENSE_NOT_READY = 0x2,
    SENSE_MEDIUM_ERROR = 0x3,
    SENSE_HARDWARE_ERROR = 0x4,
    SENSE_ILLEGAL_REQUEST = 0x5,
    SENSE_UNIT_ATTENTION = 0x6,
    SENSE_DATA_PROTECT = 0x7,
    SENSE_ABORTED_COMMAND = 0xB,
    SENSE_MISCOMPARE = 0xE,
};

enum scsi_additional_sense : u8 {
    ASC_NONE = 0x00,
    ASC_NOT_READY = 0x04,
    ASC_WARNING = 0x0B,
    ASC_UNRECOVERED_READ_ERROR = 0x11,
    ASC_RECORD_NOT_FOUND = 0x14,
    ASC_RECOVERED_WITH_CORRECTION = 0x18,
    ASC_PARAMETER_LIST_LENGTH = 0x1A,
    ASC_MISCOMPARE_DURING_VERIFY = 0x1D,
    ASC_INVALID_OPCODE = 0x20,
    ASC_BLOCK_OUT_OF_RANGE = 0x21,
    ASC_INVALID_FIELD_IN_CDB = 0x24,
    ASC_UNIT_NOT_SUPPORTED = 0x25,
    ASC_INVALID_FIELD_IN_PARAMETERS = 0x26,
    ASC_WRITE_PROTECTED = 0x27,
    ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28,
    ASC_RESET_OCCURRED = 0x29,
    ASC_INCOMPATIBLE_MEDIUM = 0x30,
    ASC_SAVING_NOT_SUPPORTED = 0x39,
    ASC_MEDIUM_NOT_PRESENT = 0x3A,
    ASC_UNIT_FAILURE = 0x3E,
    ASC_CONDITIONS_CHANGED = 0x3F,
    ASC_INTERNAL_TARGET_FAILURE = 0x44,
    ASC_OPERATOR_REQUEST = 0x5A,
    ASC_FAILURE_PREDICTED = 0x5D,
    ASC_CONFIGURATION_FAILURE = 0x67,
    ASC_UNIT_NOT_CONFIGURED = 0x68,
};

// Qualifiers of ASC_NOT_READY.
enum : u8 {
    ASCQ_BECOMING_READY = 0x01,
    ASCQ_START_REQUIRED = 0x02,
    ASCQ_MANUAL_INTERVENTION = 0x03,
    ASCQ_FORMAT_IN_PROGRESS = 0x04,
    ASCQ_SPINUP_NOTIFY_REQUIRED = 0x11,
    ASCQ_SANITIZE_IN_PROGRESS = 0x1B,
};

// Qualifiers of ASC_UNIT_FAILURE and of ASC_WARNING.
constexpr u8 ASCQ_UNIT_FAILURE = 0x01;
constexpr u8 ASCQ_TEMPERATURE_EXCEEDED = 0x01;

// In both formats, `additional_length` counts the bytes after these.
constexpr u32 SENSE_HEADER_SIZE = 8;

struct fixed_sense_data {
    u8 response_code;
    u8 obsolete;
    u8 key; // under SENSE_KEY_MASK
    be<u32> information;
    u8 additional_length;
    be<u32> command_specific;
    u8 asc;
    u8 ascq;
    u8 fru_code;
    u8 bit_pointer;
    be<u16> field_pointer;
};
static_assert(sizeof(fixed_sense_data) == 18 && offsetof(fixed_sense_data, asc) == 12);

// With an information descriptor as its first.
struct descriptor_sense_data {
    u8 response_code;
    u8 key; // under SENSE_KEY_MASK
    u8 asc;
    u8 ascq;
    u8 reserved_4[3];
    u8 additional_length;
    u8 descriptor_type;
    u8 descriptor_length;
    u8 information_flags;
    u8 reserved_11;
    be<u64> information;
};
static_assert(sizeof(descriptor_sense_data) == 20 && offsetof(descriptor_sense_data, information) == 12);
