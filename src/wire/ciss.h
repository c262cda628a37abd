// The CISS host interface: the command block, its error information, and the controller's configuration table.
#pragma once

#include "wire/endian.h"
#include "wire/scsi.h"

// ---- Scatter-gather lists ----

constexpr u32 SG_CHAIN = 0x8000'0000;      // in `extension`: the element locates further elements, not data
constexpr u64 SG_BIT_BUCKET = ~u64{0};     // as `address`: data that the host does not want
constexpr u32 CISS_SG_IN_PLACE_LIMIT = 64; // elements that are read where they lie in the command block
constexpr u32 CISS_SG_TOTAL_LIMIT = 544;

struct sg_element {
    le<u64> address;
    le<u32> length;
    le<u32> extension;
};
static_assert(sizeof(sg_element) == 16);

// ---- LUN addresses ----

enum : u8 {
    LUN_MODE_MASK = 0xC0, // of `mode` and `device_high`
    LUN_MODE_PERIPHERAL = 0x00,
    LUN_MODE_VOLUME = 0x40,
    LUN_MODE_MASKED_PERIPHERAL = 0xC0,
    LUN_BUS_MASK = 0x3F,

    LUN_PATH_SELECTED = 0x80, // of `path`
    LUN_PATH_MASK = 0x07,
    LUN_PATH_INVALID = 0x04, // with LUN_PATH_SELECTED: the host names no path this controller has
};

// A physical device appears in an address as its index plus this.
constexpr u32 LUN_DEVICE_BIAS = 256;

// All zeros is the controller; a volume has its number in `unit` and LUN_MODE_VOLUME in `mode`.
struct ciss_lun_address {
    u8 unit;
    u8 unit_high;
    u8 target;
    u8 mode; // and the bus
    u8 device_lun;
    u8 path;
    u8 device_low;
    u8 device_high; // six bits, under a mode
};
static_assert(sizeof(ciss_lun_address) == 8);

// The same eight bytes as the log and the invalid-command report give them.
struct ciss_lun_words {
    le<u32> first;
    le<u32> second;
};

// ---- The command block ----

enum ciss_request_type : u8 {
    CISS_TYPE_COMMAND = 0,
    CISS_TYPE_MESSAGE = 1,
};

enum ciss_task_attribute : u8 {
    CISS_ATTRIBUTE_SIMPLE = 4,
    CISS_ATTRIBUTE_HEAD_OF_QUEUE = 5,
    CISS_ATTRIBUTE_ORDERED = 6,
    CISS_ATTRIBUTE_ACA = 7,
};

enum ciss_direction : u8 {
    CISS_DIRECTION_NONE = 0,
    CISS_DIRECTION_WRITE = 1, // to the controller
    CISS_DIRECTION_READ = 2,
    CISS_DIRECTION_BOTH = 3,
};

struct ciss_type_byte {
    u8 type : 3;      // ciss_request_type
    u8 attribute : 3; // ciss_task_attribute
    u8 direction : 2; // ciss_direction
};
static_assert(sizeof(ciss_type_byte) == 1);

constexpr u64 CISS_TAG_ERROR = 0x02; // set in the tag when error information has been written

// The fixed part of a command block. Its scatter-gather elements follow at once.
struct CommandList_struct {
    u8 ReplyQueue;
    u8 SGList;       // elements in the block
    le<u16> SGTotal; // with those of chained segments, and the chain elements themselves
    le<u64> Tag;
    ciss_lun_address LunAddrBytes;
    u8 CDBLen;
    ciss_type_byte Type;
    le<u16> Timeout; // seconds; 0 for none
    u8 CDB[SCSI_CDB_SIZE];
    le<u64> ErrorAddress;
    le<u32> ErrorLength;
};
static_assert(sizeof(CommandList_struct) == 52 && offsetof(CommandList_struct, CDB) == 24);

inline sg_element* ciss_sg_list(CommandList_struct& command)
{
    return reinterpret_cast<sg_element*>(&command + 1);
}

// ---- Error information ----

enum ciss_command_status : u16 {
    CISS_SUCCESS = 0,
    CISS_TARGET_STATUS = 1,
    CISS_DATA_UNDERRUN = 2,
    CISS_DATA_OVERRUN = 3,
    CISS_INVALID_COMMAND = 4,
    CISS_PROTOCOL_ERROR = 5,
    CISS_HARDWARE_ERROR = 6,
    CISS_CONNECTION_LOST = 7,
    CISS_ABORTED = 8,
    CISS_ABORT_FAILED = 9,
    CISS_UNSOLICITED_ABORT = 10,
    CISS_TIMEOUT = 11,
    CISS_UNABORTABLE = 12,
    CISS_TRANSPORT_REPORT = 0xF000, // only for a host that asked for extended error reports
};

struct ciss_invalid_field {
    u8 reserved[2];
    u8 size;
    u8 offset; // in the command block
    le<u32> value;
};

struct ciss_device_error {
    u8 response[2];    // with CISS_TRANSPORT_REPORT: the adapter's answer
    u8 command_status; // with CISS_TRANSPORT_REPORT: what the status would have been
    u8 reserved;
    le<u32> adapter_error;
};

struct ciss_error_info {
    u8 ScsiStatus;
    u8 SenseLen;
    le<u16> CommandStatus;
    le<u32> ResidualCnt;
    union {
        ciss_invalid_field invalid;
        ciss_device_error device;
    } MoreInfo;
    u8 SenseInfo[256];
};
static_assert(sizeof(ciss_error_info) == 272 && offsetof(ciss_error_info, SenseInfo) == 16);

// No more than this of the error information reaches the host.
constexpr u32 CISS_ERROR_BYTES_RETURNED = 40;

// ---- The configuration table ----

enum : u32 {
    // transport_supported, transport_active and transport_request
    CISS_TRANSPORT_SIMPLE = 0x0000'0002,
    CISS_TRANSPORT_PERFORMANT = 0x0000'0004,
    CISS_TRANSPORT_EXTENDED_ERRORS = 0x0000'0020,
    CISS_TRANSPORT_DIRECTED_REPLIES = 0x0000'0040,
    CISS_TRANSPORT_SCALED_TIMEOUTS = 0x0400'0000,
    CISS_TRANSPORT_SOFTWARE = 0x8000'0000,

    // driver_support
    CISS_DRIVER_UNIT_ATTENTIONS = 0x001,
    CISS_DRIVER_ALPHA_HOST = 0x010,
    CISS_DRIVER_ALWAYS_SET = 0x020,
    CISS_DRIVER_UNMASK_SEP = 0x200,

    CISS_BUS_SAS = 0x0020'0000,

    // power_conservation
    CISS_POWER_SUPPORTED = 0x01,
    CISS_POWER_DRIVES_SPUN_DOWN = 0x02,
    CISS_POWER_SPARES_SPIN_DOWN = 0x08,

    // emp_fetch_status
    CISS_EMP_FETCH_OFF = 0x017F'0000,
    CISS_EMP_FETCH_ON = 0x017F'0001,
};

struct ciss_config_table {
    char signature[4];
    le<u32> spec_valence;
    le<u32> transport_supported;
    le<u32> transport_active;  // written by the host
    le<u32> transport_request; // written by the host
    u8 reserved_20[4];
    le<u32> coalescing_delay;
    le<u32> coalescing_count;
    le<u32> max_commands;
    le<u32> bus_types;
    u8 reserved_40[4];
    u8 server_serial_number[16];
    u8 reserved_60[4];
    le<u32> driver_support;
    le<u32> Max_SG_Elements;
    le<u32> max_logical_units;
    le<u32> max_physical_devices;
    le<u32> max_drives_per_unit;
    u8 reserved_84[8];
    le<u32> power_conservation;
    u8 reserved_96[4];
    le<u32> task_management_support;
    le<u32> task_tag_mask[2];
    le<u32> emp_fetch_status;
    le<u32> emp_polling_interval; // written by the host
    le<u32> misc_firmware_support;
    u8 reserved_124[32];
    le<u32> max_cached_write_size;
    u8 reserved_160[16];
    le<u32> max_error_info_length;
    u8 reserved_180[8];
    le<u32> event_notify; // a bit for each class of event that has been logged
    u8 reserved_192[4];
};
static_assert(sizeof(ciss_config_table) == 196 && offsetof(ciss_config_table, driver_support) == 64);
static_assert(offsetof(ciss_config_table, task_management_support) == 100);
static_assert(offsetof(ciss_config_table, event_notify) == 188);

// ciss_config_table::task_management_support: bit 0 says that the word is valid; the others name what is offered.
enum : u32 {
    TMS_VALID = 1U << 0,
    TMS_NEXUS_RESET = 1U << 2,
    TMS_ABORT_TASK = 1U << 3,
    TMS_ABORT_TASK_SET = 1U << 4,
    TMS_CLEAR_ACA = 1U << 5,
    TMS_CLEAR_TASK_SET = 1U << 6,
    TMS_QUERY_TASK = 1U << 7,
    TMS_QUERY_TASK_SET = 1U << 8,
    TMS_QUERY_ASYNC_EVENT = 1U << 9,
    TMS_MASKED_TAGS = 1U << 16, // tags are compared under task_tag_mask
    TMS_LUN_RESET = 1U << 17,
};
