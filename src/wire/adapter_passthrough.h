// What the management host hands the SAS adapter's back-end in a request buffer: an adapter message to pass through,
// or an operation on the adapter's firmware diagnostic buffers; and the link-error record of a phy.
#pragma once

#include "wire/endian.h"

// The pass-through message: a header, then the adapter message, then (for data to the adapter) its data.
enum : u32 {
    PASSTHRU_DATA_TO_ADAPTER = 1u << 0,
    PASSTHRU_BIDIRECTIONAL = 1u << 14, // refused
    PASSTHRU_SPLIT_LENGTHS = 1u << 15, // refused
};

struct adapter_passthrough_header {
    le<u16> flags;
    le<u16> message_dwords;
    le<u32> data_length; // with PASSTHRU_SPLIT_LENGTHS: the reply's length low, the data's high
};
static_assert(sizeof(adapter_passthrough_header) == 8);

constexpr u32 PASSTHRU_SPLIT_REPLY_LENGTH_MASK = 0xFFFF;
constexpr u32 PASSTHRU_SPLIT_DATA_LENGTH_SHIFT = 16;

// The CDB of a pass-through: the message's offset in the buffer at bytes 2-5, the operation at 6, the buffer's size
// at 7-10 and the kind of pass-through at 12.
enum : u8 {
    PASSTHRU_KIND_MESSAGE = 1,
    PASSTHRU_KIND_DIAGNOSTIC = 2,
};

struct adapter_passthrough_cdb {
    u8 opcode;
    u8 reserved;
    be<u32> offset;
    u8 operation;
    be<u32> buffer_size;
    u8 reserved_2;
    u8 kind;
    u8 reserved_3[3];
};
static_assert(sizeof(adapter_passthrough_cdb) == 16);

// ---- Firmware diagnostic buffers ----

enum fw_diag_operation : u32 {
    FW_DIAG_REGISTER = 1,
    FW_DIAG_UNREGISTER = 2,
    FW_DIAG_QUERY = 3,
    FW_DIAG_READ = 4,
    FW_DIAG_RELEASE = 5,
};

// The results, written back over the operation.
enum : u32 {
    FW_DIAG_GOOD = 0,
    FW_DIAG_INVALID_PARAMETER = 3,
    FW_DIAG_POST_FAILED = 16,
    FW_DIAG_NOT_FOUND = 17,
    FW_DIAG_NOT_ENABLED = 18,
    FW_DIAG_NO_BUFFER = 19,
    FW_DIAG_ALREADY_RELEASED = 20,
};

// With the adapter mode of the management processor, the request is preceded by this header.
struct fw_diag_control_header {
    le<u32> header_length; // 28
    char signature[8];     // "FwDiag  "
    le<u32> timeout;
    le<u32> control_code;
    le<u32> return_code;
    le<u32> length;
};
static_assert(sizeof(fw_diag_control_header) == 28);

struct fw_diag_request_header {
    le<u32> operation; // the result on return
    char version[4];   // the back-end writes "1.0"
};
static_assert(sizeof(fw_diag_request_header) == 8);

constexpr u32 FW_DIAG_PRODUCT_SPECIFIC_SIZE = 40;

struct fw_diag_register_request {
    fw_diag_request_header header;
    u8 extended_type;
    u8 buffer_type;
    le<u16> reserved;
    le<u32> application_flags;
    le<u32> diagnostic_flags;
    u8 product_specific[FW_DIAG_PRODUCT_SPECIFIC_SIZE];
    le<u32> requested_buffer_size;
    le<u32> unique_id;
    u8 reserved_2[48];
};
static_assert(sizeof(fw_diag_register_request) == 116);

struct fw_diag_id_request {
    fw_diag_request_header header;
    le<u32> unique_id;
};
static_assert(sizeof(fw_diag_id_request) == 12);

// fw_diag_query_request::application_flags
enum : u16 {
    FW_DIAG_FLAG_APP_OWNED = 1u << 0,
    FW_DIAG_FLAG_BUFFER_VALID = 1u << 1,
    FW_DIAG_FLAG_FW_BUFFER_ACCESS = 1u << 2,
};

struct fw_diag_query_request {
    fw_diag_request_header header;
    u8 extended_type;
    u8 buffer_type;
    le<u16> application_flags;
    le<u32> diagnostic_flags;
    u8 product_specific[FW_DIAG_PRODUCT_SPECIFIC_SIZE];
    le<u32> total_buffer_size;
    le<u32> driver_added_buffer_size;
    le<u32> unique_id;
    u8 reserved[52];
};
static_assert(sizeof(fw_diag_query_request) == 120);

// fw_diag_read_request::flags
enum : u32 {
    FW_DIAG_READ_REREGISTER = 1u << 0,
    FW_DIAG_READ_RELEASED = 1u << 1,
};

struct fw_diag_read_request {
    fw_diag_request_header header;
    le<u32> starting_offset;
    le<u32> bytes_to_read;
    le<u32> unique_id;
    le<u32> flags;
    // the data follow
};
static_assert(sizeof(fw_diag_read_request) == 24);

// ---- Link errors ----

struct csmi_link_errors {
    u8 phy_identifier;
    u8 reset_counts; // non-zero: clear the counters after reading them
    u8 reserved[2];
    le<u32> invalid_dword_count;
    le<u32> running_disparity_error_count;
    le<u32> loss_of_dword_sync_count;
    le<u32> phy_reset_problem_count;
};
static_assert(sizeof(csmi_link_errors) == 20);
