// The message interface of the board's SAS adapter: its system registers, the doorbell handshake, the request and reply
// messages, the scatter-gather elements, the request and reply descriptors, the events, the configuration pages, and
// the SMP and toolbox requests.
//
// This is the project's own rendering of the interface, shared by the firmware's back-end and the adapter's device
// model. It keeps every value that the firmware depends on and fixes the rest once, here; it claims to describe no
// real adapter. Every field is little-endian unless it is an SMP frame, a SAS address in an SMP frame, or a FIS.
//
// Every request begins with the 12-byte `mpi_request_header` and every reply with the 20-byte `mpi_reply_header` (the
// IOC status at byte 14, the log info at byte 16); byte 3 of both is the function. The board's adapter has request
// and reply frames of 128 bytes, which the SMP and event layouts below assume.
#pragma once

#include "wire/endian.h"

constexpr u32 MPI_FRAME_SIZE = 128; // of the board's request and reply frames

// ---- System registers (offsets in the adapter's memory BAR 0) ----

constexpr u32 MPI_REGISTER_WINDOW = 0x100; // bytes of BAR 0 that hold the registers below

enum mpi_register : u32 {
    MPI_DOORBELL = 0x00,
    MPI_WRITE_SEQUENCE = 0x04,
    MPI_HOST_DIAGNOSTIC = 0x08,
    MPI_DIAG_RW_DATA = 0x10,
    MPI_DIAG_RW_ADDRESS_LOW = 0x14,
    MPI_DIAG_RW_ADDRESS_HIGH = 0x18,
    MPI_HOST_INTERRUPT_STATUS = 0x30,
    MPI_HOST_INTERRUPT_MASK = 0x34,
    MPI_REPLY_FREE_HOST_INDEX = 0x48,
    MPI_REPLY_POST_HOST_INDEX = 0x6C,
    MPI_HCB_SIZE = 0x74,
    MPI_HCB_ADDRESS_LOW = 0x78,
    MPI_HCB_ADDRESS_HIGH = 0x7C,
    MPI_REQUEST_DESCRIPTOR_POST_LOW = 0xC0,
    MPI_REQUEST_DESCRIPTOR_POST_HIGH = 0xC4,
};

// Doorbell, as read: the IOC state in bits 28-31, the doorbell-in-use bit, and the fault code or the handshake data.
enum : u32 {
    MPI_IOC_STATE_SHIFT = 28,
    MPI_IOC_STATE_MASK = 0xF0000000,
    MPI_DOORBELL_USED = 1u << 27,
    MPI_DOORBELL_DATA_MASK = 0x0000FFFF, // a handshake reply word, or the fault code in FAULT
};

enum mpi_ioc_state : u8 {
    MPI_IOC_STATE_RESET = 0,
    MPI_IOC_STATE_READY = 1,
    MPI_IOC_STATE_OPERATIONAL = 2,
    MPI_IOC_STATE_FAULT = 4,
};

constexpr mpi_ioc_state mpi_doorbell_state(u32 doorbell)
{
    return static_cast<mpi_ioc_state>(doorbell >> MPI_IOC_STATE_SHIFT);
}

// Doorbell, as written by the host: a doorbell function in bits 24-31; for HANDSHAKE, the message's dword count in
// bits 16-23. Then each message dword is written whole.
enum : u32 {
    MPI_DOORBELL_FUNCTION_SHIFT = 24,
    MPI_DOORBELL_DWORDS_SHIFT = 16,
    MPI_DOORBELL_DWORDS_MASK = 0x00FF0000,
};

enum mpi_doorbell_function : u8 {
    MPI_DOORBELL_MESSAGE_UNIT_RESET = 0x40,
    MPI_DOORBELL_IO_UNIT_RESET = 0x41,
    MPI_DOORBELL_HANDSHAKE = 0x42,
};

// The largest message the handshake carries (IOC_INIT) and the largest reply it returns (IOC_FACTS), in 16-bit words.
constexpr u32 MPI_HANDSHAKE_REQUEST_DWORDS = 18;
constexpr u32 MPI_HANDSHAKE_REPLY_WORDS = 32;

// HostInterruptStatus: the host writes anything to clear the doorbell interrupt.
enum : u32 {
    MPI_HIS_IOC2SYS_DOORBELL = 1u << 0,  // the IOC has put a word in the doorbell for the host
    MPI_HIS_REPLY_INTERRUPT = 1u << 3,   // a reply descriptor was posted
    MPI_HIS_SYS2IOC_DOORBELL = 1u << 31, // the host's last doorbell write has not been taken yet
};

// HostInterruptMask: a set bit masks.
enum : u32 {
    MPI_HIM_DOORBELL = 1u << 0,
    MPI_HIM_REPLY = 1u << 3,
    MPI_HIM_RESET = 1u << 30,
    MPI_HIM_ALL = MPI_HIM_DOORBELL | MPI_HIM_REPLY | MPI_HIM_RESET, // 0x40000009
};

// HostDiagnostic. Writable only after the write-sequence key has been written to WriteSequence.
enum : u32 {
    MPI_DIAG_HOLD_IOC_RESET = 1u << 1,
    MPI_DIAG_RESET_ADAPTER = 1u << 2,
    MPI_DIAG_RESET_HISTORY = 1u << 5,
    MPI_DIAG_WRITE_ENABLE = 1u << 7,
    MPI_DIAG_HCB_MODE = 1u << 8,
    MPI_DIAG_BOOT_DEVICE_SHIFT = 11,
    MPI_DIAG_BOOT_DEVICE_MASK = 3u << 11,
    MPI_DIAG_BOOT_DEVICE_DEFAULT = 0u << 11,
    MPI_DIAG_BOOT_DEVICE_HCDW = 1u << 11,
};

// Written to WriteSequence in this order, after a flush value of 0, the key unlocks HostDiagnostic; any other value
// locks it again.
constexpr u8 MPI_WRITE_SEQUENCE_FLUSH = 0x0;
constexpr u8 MPI_WRITE_SEQUENCE_KEY[] = {0xF, 0x4, 0xB, 0x2, 0x7, 0xD};

// HCBSize: bit 0 enables the host-controlled boot buffer.
constexpr u32 MPI_HCB_SIZE_ENABLE = 1u << 0;

// ---- Functions and statuses ----

enum mpi_function : u8 {
    MPI_FUNCTION_SCSI_IO = 0x00,
    MPI_FUNCTION_SCSI_TASK_MGMT = 0x01,
    MPI_FUNCTION_IOC_INIT = 0x02,
    MPI_FUNCTION_IOC_FACTS = 0x03,
    MPI_FUNCTION_CONFIG = 0x04,
    MPI_FUNCTION_PORT_FACTS = 0x05,
    MPI_FUNCTION_PORT_ENABLE = 0x06,
    MPI_FUNCTION_EVENT_NOTIFICATION = 0x07,
    MPI_FUNCTION_EVENT_ACK = 0x08,
    MPI_FUNCTION_FW_DOWNLOAD = 0x09,
    MPI_FUNCTION_FW_UPLOAD = 0x12,
    MPI_FUNCTION_TOOLBOX = 0x17,
    MPI_FUNCTION_SMP_PASSTHROUGH = 0x1A,
    MPI_FUNCTION_SAS_IO_UNIT_CONTROL = 0x1B,
    MPI_FUNCTION_SATA_PASSTHROUGH = 0x1C,
    MPI_FUNCTION_DIAG_BUFFER_POST = 0x1D,
    MPI_FUNCTION_DIAG_RELEASE = 0x1E,
};

// IOCStatus. Bit 15 says that IOCLogInfo holds a value.
enum mpi_ioc_status : u16 {
    MPI_IOCSTATUS_SUCCESS = 0x0000,
    MPI_IOCSTATUS_INVALID_FUNCTION = 0x0001,
    MPI_IOCSTATUS_BUSY = 0x0002,
    MPI_IOCSTATUS_INVALID_SGL = 0x0003,
    MPI_IOCSTATUS_INTERNAL_ERROR = 0x0004,
    MPI_IOCSTATUS_INSUFFICIENT_RESOURCES = 0x0006,
    MPI_IOCSTATUS_INVALID_FIELD = 0x0007,
    MPI_IOCSTATUS_INVALID_STATE = 0x0008,

    MPI_IOCSTATUS_CONFIG_INVALID_ACTION = 0x0020,
    MPI_IOCSTATUS_CONFIG_INVALID_TYPE = 0x0021,
    MPI_IOCSTATUS_CONFIG_INVALID_PAGE = 0x0022,
    MPI_IOCSTATUS_CONFIG_INVALID_DATA = 0x0023,
    MPI_IOCSTATUS_CONFIG_NO_DEFAULTS = 0x0024,
    MPI_IOCSTATUS_CONFIG_CANT_COMMIT = 0x0025,

    MPI_IOCSTATUS_SCSI_RECOVERED_ERROR = 0x0040,
    MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE = 0x0042,
    MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE = 0x0043,
    MPI_IOCSTATUS_SCSI_DATA_OVERRUN = 0x0044,
    MPI_IOCSTATUS_SCSI_DATA_UNDERRUN = 0x0045,
    MPI_IOCSTATUS_SCSI_IO_DATA_ERROR = 0x0046,
    MPI_IOCSTATUS_SCSI_PROTOCOL_ERROR = 0x0047,
    MPI_IOCSTATUS_SCSI_TASK_TERMINATED = 0x0048,
    MPI_IOCSTATUS_SCSI_RESIDUAL_MISMATCH = 0x0049,
    MPI_IOCSTATUS_SCSI_TASK_MGMT_FAILED = 0x004A,
    MPI_IOCSTATUS_SCSI_IOC_TERMINATED = 0x004B,
    MPI_IOCSTATUS_SCSI_EXT_TERMINATED = 0x004C,
    MPI_IOCSTATUS_EEDP_GUARD_ERROR = 0x004D,
    MPI_IOCSTATUS_EEDP_REF_TAG_ERROR = 0x004E,
    MPI_IOCSTATUS_EEDP_APP_TAG_ERROR = 0x004F,

    MPI_IOCSTATUS_SAS_SMP_REQUEST_FAILED = 0x0090,
    MPI_IOCSTATUS_SAS_SMP_DATA_OVERRUN = 0x0091,

    MPI_IOCSTATUS_DIAGNOSTIC_RELEASED = 0x00A0,

    MPI_IOCSTATUS_MASK = 0x7FFF,
    MPI_IOCSTATUS_LOG_INFO_AVAILABLE = 0x8000,
};

// IOCLogInfo values that the firmware recognises: the top 16 bits 0x3117 mark I/O that the IOC ended because a device
// went away or was reset; the others are routine and not logged.
enum : u32 {
    MPI_LOGINFO_DEVICE_GONE_CLASS = 0x31170000,
    MPI_LOGINFO_CLASS_MASK = 0xFFFF0000,
    MPI_LOGINFO_ROUTINE_ABORT = 0x30030501,
    MPI_LOGINFO_ROUTINE_RESET = 0x30030101,
    MPI_LOGINFO_ROUTINE_INIT = 0x31180000,
};

constexpr u8 MPI_WHOINIT_HOST_DRIVER = 0x04;
constexpr u16 MPI_MSG_VERSION = 0x0200;
constexpr u16 MPI_HEADER_VERSION = 0x1500;

// ---- Request and reply headers ----

// The first 12 bytes of every request. Byte 0-1 and 4-6 belong to the function; most use bytes 0-1 for the device.
struct mpi_request_header {
    le<u16> function_dependent; // the device handle of device requests
    u8 chain_offset;            // in dwords, 0 = no chain element in this frame
    u8 function;
    u8 function_dependent_2[3];
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
};
static_assert(sizeof(mpi_request_header) == 12);

// The first 20 bytes of every reply.
struct mpi_reply_header {
    le<u16> function_dependent;
    u8 msg_length; // of the whole reply, in dwords
    u8 function;
    u8 function_dependent_2[3];
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
    le<u16> function_dependent_3;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
};
static_assert(sizeof(mpi_reply_header) == 20 && offsetof(mpi_reply_header, ioc_status) == 14);

// A reply of no more than the header: IOC_INIT, PORT_ENABLE, EVENT_ACK, DIAG_RELEASE.
using mpi_default_reply = mpi_reply_header;

// ---- Scatter-gather elements ----

// A simple element: flags in the top byte of the first dword, a 24-bit length, a 64-bit address.
struct mpi_sge_simple64 {
    le<u32> flags_length;
    le<u32> address_low;
    le<u32> address_high;
};
static_assert(sizeof(mpi_sge_simple64) == 12);

// A chain element points to the next chain frame. Its length covers that frame's elements and, when another chain
// follows, the chain element at its end; the next-chain offset says where that chain element lies, in dwords.
struct mpi_sge_chain64 {
    le<u16> length;
    u8 next_chain_offset;
    u8 flags;
    le<u32> address_low;
    le<u32> address_high;
};
static_assert(sizeof(mpi_sge_chain64) == 12);

constexpr u32 MPI_SGE_FLAGS_SHIFT = 24;
constexpr u32 MPI_SGE_LENGTH_MASK = 0x00FFFFFF;

enum : u8 {
    MPI_SGE_END_OF_LIST = 0x01,
    MPI_SGE_64_BIT_ADDRESSING = 0x02,
    MPI_SGE_HOST_TO_IOC = 0x04,
    MPI_SGE_ELEMENT_TYPE_MASK = 0x30,
    MPI_SGE_ELEMENT_TYPE_SIMPLE = 0x10,
    MPI_SGE_ELEMENT_TYPE_CHAIN = 0x30,
    MPI_SGE_END_OF_BUFFER = 0x40,
    MPI_SGE_LAST_ELEMENT = 0x80,

    MPI_SGE_FLAGS_SIMPLE_READ = MPI_SGE_ELEMENT_TYPE_SIMPLE | MPI_SGE_64_BIT_ADDRESSING,                        // 0x12
    MPI_SGE_FLAGS_SIMPLE_WRITE = MPI_SGE_ELEMENT_TYPE_SIMPLE | MPI_SGE_64_BIT_ADDRESSING | MPI_SGE_HOST_TO_IOC, // 0x16
    MPI_SGE_FLAGS_CHAIN = MPI_SGE_ELEMENT_TYPE_CHAIN | MPI_SGE_64_BIT_ADDRESSING,                               // 0x32
    MPI_SGE_FLAGS_END = MPI_SGE_LAST_ELEMENT | MPI_SGE_END_OF_BUFFER | MPI_SGE_END_OF_LIST,                     // 0xC1
    MPI_SGE_FLAGS_ONLY_READ = MPI_SGE_FLAGS_END | MPI_SGE_FLAGS_SIMPLE_READ,                                    // 0xD3
    MPI_SGE_FLAGS_ONLY_WRITE = MPI_SGE_FLAGS_END | MPI_SGE_FLAGS_SIMPLE_WRITE,                                  // 0xD7
};

constexpr u32 mpi_sge_flags_length(u8 flags, u32 length)
{
    return u32{flags} << MPI_SGE_FLAGS_SHIFT | (length & MPI_SGE_LENGTH_MASK);
}

// ---- Request descriptors (written to RequestDescriptorPostLow, then High) ----

// Low dword: the request flags in bits 0-7, the MSI-X vector of the reply in bits 8-15, the SMID in bits 16-31.
// High dword: for SCSI I/O the device handle in bits 16-31; otherwise 0.
enum mpi_request_descriptor_flags : u8 {
    MPI_REQ_DESCRIPT_SCSI_IO = 0x00,
    MPI_REQ_DESCRIPT_HIGH_PRIORITY = 0x06,
    MPI_REQ_DESCRIPT_DEFAULT = 0x08,
    MPI_REQ_DESCRIPT_TYPE_MASK = 0x0E,
};

enum : u32 {
    MPI_REQ_DESCRIPT_MSIX_SHIFT = 8,
    MPI_REQ_DESCRIPT_SMID_SHIFT = 16,
    MPI_REQ_DESCRIPT_DEVHANDLE_SHIFT = 16, // in the high dword
};

// ---- Reply descriptors (8 bytes each in the reply-post queue; all ones is a free slot) ----

// First dword: the reply flags in bits 0-3, the MSI-X vector in bits 8-15, the SMID in bits 16-31.
// Second dword: for a SCSI I/O success, the task tag in bits 0-15 and the device handle in bits 16-31; for an address
// reply, the bus address (low 32 bits) of the reply frame, which the host gave in the reply-free queue.
struct mpi_reply_descriptor {
    le<u32> words[2];
};
static_assert(sizeof(mpi_reply_descriptor) == 8);

enum mpi_reply_descriptor_type : u8 {
    MPI_RPY_DESCRIPT_SCSI_IO_SUCCESS = 0x0,
    MPI_RPY_DESCRIPT_ADDRESS_REPLY = 0x1,
    MPI_RPY_DESCRIPT_TYPE_MASK = 0x0F,
};

enum : u32 {
    MPI_RPY_DESCRIPT_MSIX_SHIFT = 8,
    MPI_RPY_DESCRIPT_SMID_SHIFT = 16,
    MPI_RPY_DESCRIPT_DEVHANDLE_SHIFT = 16,
    MPI_RPY_DESCRIPT_UNUSED = 0xFFFFFFFF,
};

// ReplyPostHostIndex: the host's index in bits 0-23, the queue (MSI-X vector) in bits 24-31.
constexpr u32 MPI_REPLY_POST_INDEX_MASK = 0x00FFFFFF;
constexpr u32 MPI_REPLY_POST_QUEUE_SHIFT = 24;

// ---- IOC_FACTS, PORT_FACTS, IOC_INIT, PORT_ENABLE ----

struct mpi_ioc_facts_request {
    mpi_request_header header;
};
static_assert(sizeof(mpi_ioc_facts_request) == 12);

enum : u32 {
    MPI_IOCCAP_TASK_SET_FULL_HANDLING = 1u << 2,
    MPI_IOCCAP_DIAG_TRACE_BUFFER = 1u << 3,
    MPI_IOCCAP_SNAPSHOT_BUFFER = 1u << 4,
    MPI_IOCCAP_EXTENDED_BUFFER = 1u << 5,
    MPI_IOCCAP_EVENT_REPLAY = 1u << 13,
    MPI_IOCCAP_MSI_X_INDEX = 1u << 15,
};

enum : u16 {
    MPI_PROTOCOL_SCSI_TARGET = 1u << 0,
    MPI_PROTOCOL_SCSI_INITIATOR = 1u << 1,
};

struct mpi_ioc_facts_reply {
    le<u16> msg_version;
    u8 msg_length;
    u8 function;
    le<u16> header_version;
    u8 ioc_number;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
    le<u16> ioc_exceptions;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    u8 max_chain_depth;
    u8 who_init;
    u8 number_of_ports;
    u8 max_msix_vectors;
    le<u16> request_credit;
    le<u16> product_id;
    le<u32> ioc_capabilities;
    le<u32> fw_version;             // major, minor, unit, dev from the top byte down
    le<u16> ioc_request_frame_size; // in dwords
    le<u16> reserved_2;
    le<u16> max_initiators;
    le<u16> max_targets;
    le<u16> max_sas_expanders;
    le<u16> max_enclosures;
    le<u16> protocol_flags;
    le<u16> high_priority_credit;
    le<u16> max_reply_descriptor_post_queue_depth;
    u8 reply_frame_size; // in dwords
    u8 max_volumes;
    le<u16> max_dev_handle;
    le<u16> max_persistent_entries;
    le<u32> reserved_3;
};
static_assert(sizeof(mpi_ioc_facts_reply) == 64 && offsetof(mpi_ioc_facts_reply, ioc_status) == 14);
static_assert(offsetof(mpi_ioc_facts_reply, max_chain_depth) == 20 && offsetof(mpi_ioc_facts_reply, fw_version) == 32);

struct mpi_port_facts_request {
    le<u16> reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 port_number;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
};
static_assert(sizeof(mpi_port_facts_request) == 12);

enum : u8 {
    MPI_PORT_TYPE_INACTIVE = 0x00,
    MPI_PORT_TYPE_SAS = 0x30,
};

struct mpi_port_facts_reply {
    le<u16> reserved;
    u8 msg_length;
    u8 function;
    le<u16> reserved_2;
    u8 port_number;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
    le<u16> reserved_4;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    u8 reserved_5;
    u8 port_type;
    le<u16> reserved_6;
    le<u16> max_posted_cmd_buffers;
    le<u16> reserved_7;
};
static_assert(sizeof(mpi_port_facts_reply) == 28); // 14 words

struct mpi_ioc_init_request {
    u8 who_init;
    u8 reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u16> msg_version;
    le<u16> header_version;
    le<u32> reserved_5;
    le<u16> reserved_6;
    u8 reserved_7;
    u8 host_msix_vectors;
    le<u16> reserved_8;
    le<u16> system_request_frame_size; // in dwords
    le<u16> reply_descriptor_post_queue_depth;
    le<u16> reply_free_queue_depth;
    le<u32> sense_buffer_address_high;
    le<u32> system_reply_address_high;
    le<u64> system_request_frame_base_address; // one frame below SMID 1's
    le<u64> reply_descriptor_post_queue_address;
    le<u64> reply_free_queue_address;
    le<u64> time_stamp; // milliseconds
};
static_assert(sizeof(mpi_ioc_init_request) == 72 && offsetof(mpi_ioc_init_request, time_stamp) == 64);
static_assert(sizeof(mpi_ioc_init_request) == MPI_HANDSHAKE_REQUEST_DWORDS * 4);

struct mpi_port_enable_request {
    le<u16> reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 port_flags;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
};
static_assert(sizeof(mpi_port_enable_request) == 12);

// ---- SCSI I/O ----

constexpr u32 MPI_SCSI_IO_CDB_SIZE = 32;
constexpr u8 MPI_SCSI_IO_SGL_OFFSET0 = 24; // dwords: the SGL begins right after the 96-byte request

// Control: the data direction in bits 24-25, the task attribute in bits 8-10.
enum : u32 {
    MPI_SCSIIO_CONTROL_NO_DATA = 0x00000000,
    MPI_SCSIIO_CONTROL_WRITE = 0x01000000,
    MPI_SCSIIO_CONTROL_READ = 0x02000000,
    MPI_SCSIIO_CONTROL_DIRECTION_MASK = 0x03000000,
    MPI_SCSIIO_CONTROL_TASK_ATTRIBUTE_SHIFT = 8,
    MPI_SCSIIO_CONTROL_TASK_ATTRIBUTE_MASK = 0x00000700,
};

enum : u8 {
    MPI_TASK_ATTRIBUTE_SIMPLE = 0,
    MPI_TASK_ATTRIBUTE_HEAD_OF_QUEUE = 1,
    MPI_TASK_ATTRIBUTE_ORDERED = 2,
    MPI_TASK_ATTRIBUTE_ACA = 4,
};

// IoFlags: the CDB's length in bits 0-5.
constexpr u16 MPI_SCSIIO_IOFLAGS_CDB_LENGTH_MASK = 0x003F;

struct mpi_scsi_io_request {
    le<u16> dev_handle;
    u8 chain_offset;
    u8 function;
    le<u16> reserved;
    u8 reserved_2;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
    le<u32> sense_buffer_low_address; // the high half is IOC_INIT's sense_buffer_address_high
    le<u16> sgl_flags;
    u8 sense_buffer_length;
    u8 reserved_4;
    u8 sgl_offset0; // dwords
    u8 sgl_offset1;
    u8 sgl_offset2;
    u8 sgl_offset3;
    le<u32> skip_count;
    le<u32> data_length;
    le<u32> bidirectional_data_length;
    le<u16> io_flags;
    le<u16> eedp_flags;
    le<u32> eedp_block_size;
    u8 reserved_5[8];
    u8 lun[8];
    le<u32> control;
    u8 cdb[MPI_SCSI_IO_CDB_SIZE];
    // the SGL follows at 0x60
};
static_assert(sizeof(mpi_scsi_io_request) == 96 && offsetof(mpi_scsi_io_request, lun) == 52);
static_assert(offsetof(mpi_scsi_io_request, cdb) == 64 && offsetof(mpi_scsi_io_request, data_length) == 28);

constexpr u32 MPI_SCSI_IO_SGL_BYTE_OFFSET = 0x60;

// SCSIState.
enum : u8 {
    MPI_SCSI_STATE_AUTOSENSE_VALID = 0x01,
    MPI_SCSI_STATE_AUTOSENSE_FAILED = 0x02,
    MPI_SCSI_STATE_NO_SCSI_STATUS = 0x04,
    MPI_SCSI_STATE_TERMINATED = 0x08,
    MPI_SCSI_STATE_RESPONSE_INFO_VALID = 0x10,
};

// SCSIStatus, as the IOC reports it: the SCSI status byte.
enum : u8 {
    MPI_SCSI_STATUS_GOOD = 0x00,
    MPI_SCSI_STATUS_CHECK_CONDITION = 0x02,
    MPI_SCSI_STATUS_CONDITION_MET = 0x04,
    MPI_SCSI_STATUS_BUSY = 0x08,
    MPI_SCSI_STATUS_RESERVATION_CONFLICT = 0x18,
    MPI_SCSI_STATUS_COMMAND_TERMINATED = 0x22,
    MPI_SCSI_STATUS_TASK_SET_FULL = 0x28,
    MPI_SCSI_STATUS_ACA_ACTIVE = 0x30,
    MPI_SCSI_STATUS_TASK_ABORTED = 0x40,
};

struct mpi_scsi_io_reply {
    le<u16> dev_handle;
    u8 msg_length;
    u8 function;
    le<u16> reserved;
    u8 reserved_2;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
    u8 scsi_status;
    u8 scsi_state;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u32> transfer_count;
    le<u32> sense_count;
    le<u32> response_info; // the SAS response code in bits 0-7
    le<u16> task_tag;
    le<u16> reserved_4;
    le<u32> bidirectional_transfer_count;
    le<u32> reserved_5[2];
};
static_assert(sizeof(mpi_scsi_io_reply) == 48 && offsetof(mpi_scsi_io_reply, ioc_status) == 14);
static_assert(offsetof(mpi_scsi_io_reply, transfer_count) == 20 && offsetof(mpi_scsi_io_reply, sense_count) == 24);

// ---- Task management ----

enum mpi_task_type : u8 {
    MPI_TASKTYPE_ABORT_TASK = 1,
    MPI_TASKTYPE_ABORT_TASK_SET = 2,
    MPI_TASKTYPE_TARGET_RESET = 3,
    MPI_TASKTYPE_RESET_BUS = 4,
    MPI_TASKTYPE_LOGICAL_UNIT_RESET = 5,
    MPI_TASKTYPE_CLEAR_TASK_SET = 6,
    MPI_TASKTYPE_QUERY_TASK = 7,
    MPI_TASKTYPE_CLEAR_ACA = 8,
    MPI_TASKTYPE_QUERY_TASK_SET = 9,
    MPI_TASKTYPE_QUERY_ASYNC_EVENT = 10,
};

constexpr u8 MPI_TM_MSGFLAGS_LINK_RESET = 0x00;
constexpr u8 MPI_TM_MSGFLAGS_NEXUS_RESET = 0x08; // a TARGET RESET that resets the I_T nexus

// ResponseCode of a task-management reply.
enum : u8 {
    MPI_TM_RSP_TM_COMPLETE = 0x00,
    MPI_TM_RSP_INVALID_FRAME = 0x02,
    MPI_TM_RSP_TM_NOT_SUPPORTED = 0x04,
    MPI_TM_RSP_TM_FAILED = 0x05,
    MPI_TM_RSP_TM_SUCCEEDED = 0x08,
    MPI_TM_RSP_TM_INVALID_LUN = 0x09,
    MPI_TM_RSP_IO_QUEUED_ON_IOC = 0x80,
};

struct mpi_scsi_task_mgmt_request {
    le<u16> dev_handle;
    u8 chain_offset;
    u8 function;
    u8 reserved;
    u8 task_type;
    u8 reserved_2;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
    u8 lun[8];
    le<u32> reserved_4[7];
    le<u16> task_mid; // the SMID of the task to abort or query
    le<u16> reserved_5;
};
static_assert(sizeof(mpi_scsi_task_mgmt_request) == 0x34 && offsetof(mpi_scsi_task_mgmt_request, task_mid) == 48);

struct mpi_scsi_task_mgmt_reply {
    le<u16> dev_handle;
    u8 msg_length;
    u8 function;
    u8 response_code;
    u8 task_type;
    u8 reserved;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_2;
    le<u16> reserved_3;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u32> termination_count;
    u8 response_info[4]; // bytes 1-3: the additional response information of QUERY ASYNCHRONOUS EVENT
};
static_assert(sizeof(mpi_scsi_task_mgmt_reply) == 28 && offsetof(mpi_scsi_task_mgmt_reply, response_code) == 4);
static_assert(offsetof(mpi_scsi_task_mgmt_reply, response_info) == 24);

// ---- CONFIG ----

enum mpi_config_action : u8 {
    MPI_CONFIG_ACTION_PAGE_HEADER = 0,
    MPI_CONFIG_ACTION_READ_CURRENT = 1,
    MPI_CONFIG_ACTION_WRITE_CURRENT = 2,
    MPI_CONFIG_ACTION_DEFAULT = 3,
    MPI_CONFIG_ACTION_WRITE_NVRAM = 4,
    MPI_CONFIG_ACTION_READ_DEFAULT = 5,
    MPI_CONFIG_ACTION_READ_NVRAM = 6,
};

// PageType: the type in bits 0-3, attributes in bits 4-7.
enum mpi_config_page_type : u8 {
    MPI_CONFIG_PAGETYPE_IO_UNIT = 0x00,
    MPI_CONFIG_PAGETYPE_IOC = 0x01,
    MPI_CONFIG_PAGETYPE_BIOS = 0x02,
    MPI_CONFIG_PAGETYPE_RAID_VOLUME = 0x08,
    MPI_CONFIG_PAGETYPE_MANUFACTURING = 0x09,
    MPI_CONFIG_PAGETYPE_RAID_PHYSDISK = 0x0A,
    MPI_CONFIG_PAGETYPE_EXTENDED = 0x0F,
    MPI_CONFIG_PAGETYPE_MASK = 0x0F,
};

enum : u8 {
    MPI_CONFIG_PAGEATTR_READ_ONLY = 0x00,
    MPI_CONFIG_PAGEATTR_CHANGEABLE = 0x10,
    MPI_CONFIG_PAGEATTR_PERSISTENT = 0x20,
    MPI_CONFIG_PAGEATTR_MASK = 0xF0,
};

enum mpi_config_ext_page_type : u8 {
    MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT = 0x10,
    MPI_CONFIG_EXTPAGETYPE_SAS_EXPANDER = 0x11,
    MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE = 0x12,
    MPI_CONFIG_EXTPAGETYPE_SAS_PHY = 0x13,
    MPI_CONFIG_EXTPAGETYPE_LOG = 0x14,
    MPI_CONFIG_EXTPAGETYPE_ENCLOSURE = 0x15,
};

// PageAddress forms.
enum : u32 {
    MPI_SAS_DEVICE_PGAD_FORM_MASK = 0xF0000000,
    MPI_SAS_DEVICE_PGAD_FORM_GET_NEXT_HANDLE = 0x00000000,
    MPI_SAS_DEVICE_PGAD_FORM_HANDLE = 0x20000000,
    MPI_SAS_DEVICE_PGAD_HANDLE_MASK = 0x0000FFFF,
    MPI_SAS_PHY_PGAD_FORM_PHY_NUMBER = 0x00000000,
    MPI_SAS_PHY_PGAD_PHY_NUMBER_MASK = 0x000000FF,
    MPI_ENCLOS_PGAD_FORM_HANDLE = 0x10000000,
    MPI_ENCLOS_PGAD_HANDLE_MASK = 0x0000FFFF,
};

// Manufacturing page numbers of the vendor pages.
constexpr u8 MPI_MANUFACTURING_PAGE_OCSD = 0xF0;
constexpr u8 MPI_MANUFACTURING_PAGE_CARRIER_AUTH = 0xF1;

struct mpi_config_page_header {
    u8 page_version;
    u8 page_length; // in dwords, the header included
    u8 page_number;
    u8 page_type;
};
static_assert(sizeof(mpi_config_page_header) == 4);

struct mpi_config_extended_page_header {
    u8 page_version;
    u8 reserved;
    u8 page_number;
    u8 page_type;            // MPI_CONFIG_PAGETYPE_EXTENDED
    le<u16> ext_page_length; // in dwords, the header included
    u8 ext_page_type;
    u8 reserved_2;
};
static_assert(sizeof(mpi_config_extended_page_header) == 8);

struct mpi_config_request {
    u8 action;
    u8 sgl_flags;
    u8 chain_offset;
    u8 function;
    le<u16> ext_page_length;
    u8 ext_page_type;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
    le<u32> reserved_2[3];
    mpi_config_page_header header;
    le<u32> page_address;
    mpi_sge_simple64 page_buffer;
};
static_assert(sizeof(mpi_config_request) == 44 && offsetof(mpi_config_request, header) == 24);
static_assert(offsetof(mpi_config_request, page_buffer) == 32);

struct mpi_config_reply {
    u8 action;
    u8 sgl_flags;
    u8 msg_length;
    u8 function;
    le<u16> ext_page_length;
    u8 ext_page_type;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
    le<u16> reserved_2;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u32> reserved_3;
    mpi_config_page_header header;
};
static_assert(sizeof(mpi_config_reply) == 28 && offsetof(mpi_config_reply, ioc_status) == 14);

// IOC page 0: the adapter's PCI identity.
struct mpi_ioc_page0 {
    mpi_config_page_header header;
    le<u32> reserved[2];
    le<u16> vendor_id;
    le<u16> device_id;
    u8 revision_id;
    u8 reserved_2[3];
    le<u32> class_code;
    le<u16> subsystem_vendor_id;
    le<u16> subsystem_id;
};
static_assert(sizeof(mpi_ioc_page0) == 28);

// IOC page 1.
struct mpi_ioc_page1 {
    mpi_config_page_header header;
    le<u32> flags;
    le<u32> coalescing_timeout;
    u8 coalescing_depth;
    u8 pci_slot_num; // 0xFF when unknown
    u8 reserved[2];
};
static_assert(sizeof(mpi_ioc_page1) == 16 && offsetof(mpi_ioc_page1, pci_slot_num) == 13);

// IOC page 8: how the IOC maps devices to target ids.
enum : u16 {
    MPI_IOCPAGE8_FLAGS_DA_START_SLOT_1 = 0x0020,
    MPI_IOCPAGE8_FLAGS_RESERVED_TARGETID_0 = 0x0010,
    MPI_IOCPAGE8_FLAGS_MAPPING_MODE_MASK = 0x000E,
    MPI_IOCPAGE8_FLAGS_DEVICE_PERSISTENCE_MAPPING = 0x0000,
    MPI_IOCPAGE8_FLAGS_ENCLOSURE_SLOT_MAPPING = 0x0004, // mode 2
    MPI_IOCPAGE8_FLAGS_DISABLE_PERSISTENT_MAPPING = 0x0001,
};
constexpr u16 MPI_IOCPAGE8_MAPPING_MODE_SHIFT = 1;
constexpr u16 MPI_IOCPAGE8_MAPPING_MODE_ENCLOSURE_SLOT = 2;

struct mpi_ioc_page8 {
    mpi_config_page_header header;
    u8 num_devs_per_enclosure;
    u8 reserved;
    le<u16> reserved_2;
    le<u16> max_persistent_entries;
    le<u16> max_num_physical_mapped_ids;
    le<u16> flags;
    le<u16> reserved_3;
    le<u16> ir_volume_mapping_flags;
    le<u16> reserved_4;
    le<u32> reserved_5;
};
static_assert(sizeof(mpi_ioc_page8) == 24 && offsetof(mpi_ioc_page8, flags) == 12);

// IO unit page 1.
enum : u32 {
    MPI_IOUNITPAGE1_DISABLE_TASK_SET_FULL_HANDLING = 1u << 5,
};

struct mpi_io_unit_page1 {
    mpi_config_page_header header;
    le<u32> flags;
};
static_assert(sizeof(mpi_io_unit_page1) == 8);

// IO unit page 3: the IOC's GPIO pins; bit 0 of a value is the pin's level.
constexpr u32 MPI_IO_UNIT_PAGE3_GPIOS = 16;
constexpr u16 MPI_IOUNITPAGE3_GPIO_SETTING_ON = 0x0001;

struct mpi_io_unit_page3 {
    mpi_config_page_header header;
    u8 gpio_count;
    u8 reserved[3];
    le<u16> gpio_val[MPI_IO_UNIT_PAGE3_GPIOS];
};
static_assert(sizeof(mpi_io_unit_page3) == 40 && offsetof(mpi_io_unit_page3, gpio_val) == 8);

// BIOS page 3.
struct mpi_bios_page3 {
    mpi_config_page_header header;
    le<u32> global_flags;
    le<u32> bios_version; // as the firmware version of IOC_FACTS
    le<u32> reserved[4];
};
static_assert(sizeof(mpi_bios_page3) == 28 && offsetof(mpi_bios_page3, bios_version) == 8);

// Manufacturing page 0: the board's names and its tracer number.
struct mpi_manufacturing_page0 {
    mpi_config_page_header header;
    char chip_name[16];
    char chip_revision[8];
    char board_name[16];
    char board_assembly[16];
    char board_tracer_number[16];
};
static_assert(sizeof(mpi_manufacturing_page0) == 76 && offsetof(mpi_manufacturing_page0, board_tracer_number) == 60);

// Manufacturing page 5: the SAS addresses of the adapter's phys.
constexpr u32 MPI_MANUFACTURING_PAGE5_PHYS = 8;

struct mpi_manufacturing5_entry {
    le<u64> wwid;
    le<u64> device_name;
};
static_assert(sizeof(mpi_manufacturing5_entry) == 16);

struct mpi_manufacturing_page5 {
    mpi_config_page_header header;
    u8 num_phys;
    u8 reserved[3];
    le<u32> reserved_2[2];
    mpi_manufacturing5_entry phy[MPI_MANUFACTURING_PAGE5_PHYS];
};
static_assert(sizeof(mpi_manufacturing_page5) == 144 && offsetof(mpi_manufacturing_page5, phy) == 16);

// Manufacturing page 6: what each of the IOC's GPIO pins is wired to.
constexpr u32 MPI_MANUFACTURING_PAGE6_GPIOS = 16;
constexpr u8 MPI_GPIO_FUNCTION_I2C_RESET = 3; // the pin resets an I2C bus; `param` is the bus's parameter byte

struct mpi_manufacturing6_entry {
    u8 function;
    u8 function_flags;
    u8 reserved;
    u8 param;
    le<u32> reserved_2;
};
static_assert(sizeof(mpi_manufacturing6_entry) == 8);

struct mpi_manufacturing_page6 {
    mpi_config_page_header header;
    u8 num_gpio;
    u8 reserved[3];
    le<u32> reserved_2[2];
    mpi_manufacturing6_entry gpio[MPI_MANUFACTURING_PAGE6_GPIOS];
};
static_assert(sizeof(mpi_manufacturing_page6) == 144 && offsetof(mpi_manufacturing_page6, gpio) == 16);

// Manufacturing page 8: the devices on the IOC's I2C buses, each reached by its entry's number (DevIndex of ISTWI).
constexpr u32 MPI_MANUFACTURING_PAGE8_DEVICES = 16;

enum : u32 {
    MPI_MAN8_FLAGS_BUS_SPEED_400KHZ = 1u << 4,
    MPI_MAN8_FLAGS_OFFSET_BYTES_SHIFT = 8,
    MPI_MAN8_FLAGS_OFFSET_BYTES_MASK = 7u << 8,
};

enum : u8 {
    MPI_MAN8_DEVICE_DRIVE_BAY = 2,
    MPI_MAN8_DEVICE_BACKPLANE_EEPROM = 6,
};

// The parameter word of a backplane EEPROM: its size code in bits 0-7 (0: 8 KiB, else 128 << (code - 1) bytes), its
// page size in bits 8-15.
enum : u32 {
    MPI_MAN8_EEPROM_SIZE_CODE_MASK = 0x000000FF,
    MPI_MAN8_EEPROM_PAGE_SIZE_SHIFT = 8,
    MPI_MAN8_EEPROM_PAGE_SIZE_MASK = 0x0000FF00,
    MPI_MAN8_EEPROM_PARAM_3_SHIFT = 16,
};

struct mpi_manufacturing8_entry {
    le<u32> flags;
    u8 device_kind;
    u8 bus;
    u8 address; // 7-bit
    u8 reserved;
    le<u32> reserved_2;
    le<u32> param;
    le<u32> reserved_3;
};
static_assert(sizeof(mpi_manufacturing8_entry) == 20 && offsetof(mpi_manufacturing8_entry, param) == 12);

struct mpi_manufacturing_page8 {
    mpi_config_page_header header;
    u8 reserved[20];
    u8 num_entries;
    u8 reserved_2[3];
    mpi_manufacturing8_entry entry[MPI_MANUFACTURING_PAGE8_DEVICES];
};
static_assert(sizeof(mpi_manufacturing_page8) == 348 && offsetof(mpi_manufacturing_page8, num_entries) == 24);
static_assert(offsetof(mpi_manufacturing_page8, entry) == 28);

// Manufacturing page 0xF0: the OCSD control record, written by the firmware.
constexpr u32 MPI_OCSD_CONTROL_SIZE = 16;

struct mpi_manufacturing_page_f0 {
    mpi_config_page_header header;
    u8 reserved[8];
    u8 ocsd_control[MPI_OCSD_CONTROL_SIZE];
    u8 reserved_2[32];
};
static_assert(sizeof(mpi_manufacturing_page_f0) == 60 && offsetof(mpi_manufacturing_page_f0, ocsd_control) == 12);

// Manufacturing page 0xF1: the drive-carrier authentication record, kept in the IOC's NVRAM.
constexpr u32 MPI_CARRIER_AUTH_RECORD_SIZE = 48;

struct mpi_manufacturing_page_f1 {
    mpi_config_page_header header;
    u8 record[MPI_CARRIER_AUTH_RECORD_SIZE];
};
static_assert(sizeof(mpi_manufacturing_page_f1) == 52);

// SAS DeviceInfo (SAS device page 0, SAS IO unit page 0, SAS PHY page 0).
enum : u32 {
    MPI_SAS_DEVICE_INFO_DEVICE_TYPE_MASK = 0x00000007,
    MPI_SAS_DEVICE_INFO_NO_DEVICE = 0x00000000,
    MPI_SAS_DEVICE_INFO_END_DEVICE = 0x00000001,
    MPI_SAS_DEVICE_INFO_EDGE_EXPANDER = 0x00000002,
    MPI_SAS_DEVICE_INFO_FANOUT_EXPANDER = 0x00000003,
    MPI_SAS_DEVICE_INFO_SATA_HOST = 0x00000008,
    MPI_SAS_DEVICE_INFO_SMP_INITIATOR = 0x00000010,
    MPI_SAS_DEVICE_INFO_STP_INITIATOR = 0x00000020,
    MPI_SAS_DEVICE_INFO_SSP_INITIATOR = 0x00000040,
    MPI_SAS_DEVICE_INFO_SATA_DEVICE = 0x00000080,
    MPI_SAS_DEVICE_INFO_SMP_TARGET = 0x00000100,
    MPI_SAS_DEVICE_INFO_STP_TARGET = 0x00000200,
    MPI_SAS_DEVICE_INFO_SSP_TARGET = 0x00000400,
    MPI_SAS_DEVICE_INFO_DIRECT_ATTACH = 0x00000800,
    MPI_SAS_DEVICE_INFO_ATAPI_DEVICE = 0x00002000,
    MPI_SAS_DEVICE_INFO_SEP = 0x00004000,
};

// Negotiated link rates (4 bits).
enum : u8 {
    MPI_SAS_NEG_LINK_RATE_UNKNOWN = 0x0,
    MPI_SAS_NEG_LINK_RATE_PHY_DISABLED = 0x1,
    MPI_SAS_NEG_LINK_RATE_SPEED_NEGOTIATION_FAILED = 0x2,
    MPI_SAS_NEG_LINK_RATE_SATA_OOB_COMPLETE = 0x3,
    MPI_SAS_NEG_LINK_RATE_1_5 = 0x8,
    MPI_SAS_NEG_LINK_RATE_3_0 = 0x9,
    MPI_SAS_NEG_LINK_RATE_6_0 = 0xA,
};

// SAS IO unit page 0: the adapter's phys.
constexpr u32 MPI_SAS_IO_UNIT_PHYS = 8;

struct mpi_sas_io_unit0_phy {
    u8 port;
    u8 port_flags;
    u8 phy_flags;
    u8 negotiated_link_rate;
    le<u32> controller_phy_device_info;
    le<u16> attached_dev_handle;
    le<u16> controller_dev_handle;
    le<u32> discovery_status;
};
static_assert(sizeof(mpi_sas_io_unit0_phy) == 16);

struct mpi_sas_io_unit_page0 {
    mpi_config_extended_page_header header;
    le<u32> reserved;
    u8 num_phys;
    u8 reserved_2[3];
    mpi_sas_io_unit0_phy phy[MPI_SAS_IO_UNIT_PHYS];
};
static_assert(sizeof(mpi_sas_io_unit_page0) == 144 && offsetof(mpi_sas_io_unit_page0, phy) == 16);

// SAS IO unit page 1: the adapter's phy settings.
struct mpi_sas_io_unit1_phy {
    u8 port;
    u8 port_flags;
    u8 phy_flags;
    u8 max_min_link_rate;
    le<u32> controller_phy_device_info;
    le<u16> max_target_port_connect_time;
    le<u16> reserved;
};
static_assert(sizeof(mpi_sas_io_unit1_phy) == 12);

struct mpi_sas_io_unit_page1 {
    mpi_config_extended_page_header header;
    le<u16> control_flags;
    le<u16> sas_narrow_max_queue_depth;
    le<u16> additional_control_flags;
    le<u16> sas_wide_max_queue_depth;
    u8 num_phys;
    u8 sata_max_q_depth;
    u8 report_device_missing_delay;
    u8 io_device_missing_delay;
    mpi_sas_io_unit1_phy phy[MPI_SAS_IO_UNIT_PHYS];
};
static_assert(sizeof(mpi_sas_io_unit_page1) == 116 && offsetof(mpi_sas_io_unit_page1, phy) == 20);

// SAS device page 0: one device, by handle.
enum : u16 {
    MPI_SAS_DEVICE0_FLAGS_DEVICE_PRESENT = 0x0001,
    MPI_SAS_DEVICE0_FLAGS_SATA_NCQ_SUPPORTED = 0x0010,
};

struct mpi_sas_device_page0 {
    mpi_config_extended_page_header header;
    le<u16> slot;
    le<u16> enclosure_handle;
    le<u64> sas_address;
    le<u16> parent_dev_handle;
    u8 phy_num;
    u8 access_status;
    le<u16> dev_handle;
    u8 attached_phy_identifier;
    u8 zone_group;
    le<u32> device_info;
    le<u16> flags;
    u8 physical_port;
    u8 max_port_connections;
    le<u64> device_name;
    u8 port_groups;
    u8 dma_group;
    u8 control_group;
    u8 reserved;
    le<u32> reserved_2[2];
};
static_assert(sizeof(mpi_sas_device_page0) == 56 && offsetof(mpi_sas_device_page0, sas_address) == 12);
static_assert(offsetof(mpi_sas_device_page0, phy_num) == 22 && offsetof(mpi_sas_device_page0, device_info) == 28);

// SAS device page 1: the initial register FIS of a SATA device.
constexpr u32 MPI_SATA_INITIAL_FIS_SIZE = 20;

struct mpi_sas_device_page1 {
    mpi_config_extended_page_header header;
    le<u32> reserved;
    le<u64> sas_address;
    le<u32> reserved_2;
    le<u16> dev_handle;
    le<u16> reserved_3;
    u8 initial_reg_device_fis[MPI_SATA_INITIAL_FIS_SIZE];
};
static_assert(sizeof(mpi_sas_device_page1) == 48 && offsetof(mpi_sas_device_page1, initial_reg_device_fis) == 28);

// SAS PHY page 0: one of the adapter's phys and what it is attached to.
struct mpi_sas_phy_page0 {
    mpi_config_extended_page_header header;
    le<u16> owner_dev_handle;
    le<u16> reserved;
    le<u16> attached_dev_handle;
    u8 attached_phy_identifier;
    u8 reserved_2;
    le<u32> attached_phy_info;
    u8 programmed_link_rate;
    u8 hw_link_rate;
    u8 change_count;
    u8 flags;
    le<u32> phy_info;
    u8 negotiated_link_rate;
    u8 reserved_3[3];
};
static_assert(sizeof(mpi_sas_phy_page0) == 32);

// SAS PHY page 1: a phy's error counters.
struct mpi_sas_phy_page1 {
    mpi_config_extended_page_header header;
    le<u32> reserved;
    le<u32> invalid_dword_count;
    le<u32> running_disparity_error_count;
    le<u32> loss_dword_synch_count;
    le<u32> phy_reset_problem_count;
};
static_assert(sizeof(mpi_sas_phy_page1) == 28 && offsetof(mpi_sas_phy_page1, invalid_dword_count) == 12);

// Enclosure page 0, by handle.
struct mpi_enclosure_page0 {
    mpi_config_extended_page_header header;
    le<u32> reserved;
    le<u64> enclosure_logical_id;
    le<u16> flags;
    le<u16> enclosure_handle;
    le<u16> num_slots;
    le<u16> start_slot;
    le<u16> reserved_2;
    le<u16> sep_dev_handle;
    le<u32> reserved_3[2];
};
static_assert(sizeof(mpi_enclosure_page0) == 40 && offsetof(mpi_enclosure_page0, num_slots) == 24);

// ---- Events ----

enum mpi_event : u16 {
    MPI_EVENT_LOG_DATA = 0x0001,
    MPI_EVENT_STATE_CHANGE = 0x0002,
    MPI_EVENT_EVENT_CHANGE = 0x000A,
    MPI_EVENT_SAS_DEVICE_STATUS_CHANGE = 0x000F,
    MPI_EVENT_SAS_DISCOVERY = 0x0016,
    MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST = 0x001C,
    MPI_EVENT_SAS_ENCL_DEVICE_STATUS_CHANGE = 0x001D,
};

// EventMasks: a set bit stops the event with that number.
constexpr u32 MPI_EVENT_MASK_WORDS = 4;

struct mpi_event_notification_request {
    le<u16> reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u32> reserved_5[2];
    le<u32> event_masks[MPI_EVENT_MASK_WORDS];
    le<u16> sas_broadcast_primitive_masks;
    le<u16> reserved_6;
    le<u32> reserved_7;
};
static_assert(sizeof(mpi_event_notification_request) == 44 &&
              offsetof(mpi_event_notification_request, event_masks) == 20);

// The reply of EVENT_NOTIFICATION, and every event the IOC posts later on the same SMID's reply path. The event data
// follow at byte 28.
struct mpi_event_notification_reply {
    le<u16> event_data_length; // in dwords
    u8 msg_length;             // of the whole reply, in dwords
    u8 function;
    le<u16> reserved;
    u8 ack_required;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_2;
    le<u16> reserved_3;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u16> event;
    le<u16> reserved_4;
    le<u32> event_context;
};
static_assert(sizeof(mpi_event_notification_reply) == 28 && offsetof(mpi_event_notification_reply, event) == 20);

constexpr u8 MPI_EVENT_NOTIFICATION_ACK_REQUIRED = 0x01;

struct mpi_event_ack_request {
    le<u16> reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u16> event;
    le<u16> reserved_5;
    le<u32> event_context;
};
static_assert(sizeof(mpi_event_ack_request) == 20);

// SAS topology change list (event 0x1C): one entry per phy that changed, behind the adapter or an expander.
enum : u8 {
    MPI_EVENT_SAS_TOPO_ES_ADDED = 1,
    MPI_EVENT_SAS_TOPO_ES_NOT_RESPONDING = 2,
    MPI_EVENT_SAS_TOPO_ES_RESPONDING = 3,
    MPI_EVENT_SAS_TOPO_ES_DELAY_NOT_RESPONDING = 4,
};

// PhyStatus: the reason in bits 0-3, the phy-vacant flag in bit 7.
enum : u8 {
    MPI_EVENT_SAS_TOPO_RC_MASK = 0x0F,
    MPI_EVENT_SAS_TOPO_RC_TARG_ADDED = 0x01,
    MPI_EVENT_SAS_TOPO_RC_TARG_NOT_RESPONDING = 0x02,
    MPI_EVENT_SAS_TOPO_RC_PHY_CHANGED = 0x03,
    MPI_EVENT_SAS_TOPO_RC_NO_CHANGE = 0x04,
    MPI_EVENT_SAS_TOPO_RC_DELAY_NOT_RESPONDING = 0x05,
    MPI_EVENT_SAS_TOPO_PHYSTATUS_VACANT = 0x80,
};

// LinkRate: the new rate in bits 4-7, the previous one in bits 0-3.
constexpr u8 MPI_EVENT_SAS_TOPO_LR_CURRENT_SHIFT = 4;
constexpr u8 MPI_EVENT_SAS_TOPO_LR_PREVIOUS_MASK = 0x0F;

struct mpi_sas_topology_phy_entry {
    le<u16> attached_dev_handle;
    u8 link_rate;
    u8 phy_status;
};
static_assert(sizeof(mpi_sas_topology_phy_entry) == 4);

struct mpi_event_data_sas_topology_change_list {
    le<u16> enclosure_handle;
    le<u16> expander_dev_handle;
    u8 num_phys;
    u8 reserved[3];
    u8 num_entries;
    u8 start_phy_num;
    u8 exp_status;
    u8 physical_port;
    // num_entries of mpi_sas_topology_phy_entry follow
};
static_assert(sizeof(mpi_event_data_sas_topology_change_list) == 12);

// In a reply frame a topology event carries at most this many phy entries.
constexpr u32 MPI_TOPOLOGY_ENTRIES_PER_REPLY =
    (MPI_FRAME_SIZE - sizeof(mpi_event_notification_reply) - sizeof(mpi_event_data_sas_topology_change_list)) /
    sizeof(mpi_sas_topology_phy_entry);
static_assert(MPI_TOPOLOGY_ENTRIES_PER_REPLY == 22);

// SAS discovery (event 0x16): the IOC begins or ends looking behind its phys.
enum : u8 {
    MPI_EVENT_SAS_DISC_RC_STARTED = 1,
    MPI_EVENT_SAS_DISC_RC_COMPLETED = 2,
};

struct mpi_event_data_sas_discovery {
    u8 flags;
    u8 reason_code;
    u8 physical_port;
    u8 reserved;
    le<u32> discovery_status;
};
static_assert(sizeof(mpi_event_data_sas_discovery) == 8);

// SAS enclosure device status change (event 0x1D).
enum : u8 {
    MPI_EVENT_SAS_ENCL_RC_ADDED = 1,
    MPI_EVENT_SAS_ENCL_RC_NOT_RESPONDING = 2,
};

struct mpi_event_data_sas_enclosure_status_change {
    le<u16> enclosure_handle;
    u8 reason_code;
    u8 physical_port;
    le<u64> enclosure_logical_id;
    le<u16> num_slots;
    le<u16> start_slot;
    le<u32> phy_bits;
};
static_assert(sizeof(mpi_event_data_sas_enclosure_status_change) == 20);

// ---- SAS IO unit control ----

enum mpi_sas_op : u8 {
    MPI_SAS_OP_CLEAR_ALL_PERSISTENT = 0x02,
    MPI_SAS_OP_PHY_LINK_RESET = 0x06,
    MPI_SAS_OP_PHY_HARD_RESET = 0x07,
    MPI_SAS_OP_PHY_CLEAR_ERROR_LOG = 0x08,
    MPI_SAS_OP_SEND_PRIMITIVE = 0x0A,
    MPI_SAS_OP_FORCE_FULL_DISCOVERY = 0x0B,
    MPI_SAS_OP_REMOVE_DEVICE = 0x0D,
};

struct mpi_sas_io_unit_control_request {
    u8 operation;
    u8 reserved;
    u8 chain_offset;
    u8 function;
    le<u16> dev_handle;
    u8 ioc_parameter;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_2;
    le<u16> reserved_3;
    u8 phy_num;
    u8 prim_flags;
    le<u32> primitive;
    u8 lookup_method;
    u8 reserved_4[3];
    le<u64> lookup_address;
    le<u16> slot_number;
    le<u16> reserved_5;
    le<u32> ioc_parameter_value;
};
static_assert(sizeof(mpi_sas_io_unit_control_request) == 40 &&
              offsetof(mpi_sas_io_unit_control_request, phy_num) == 14);

struct mpi_sas_io_unit_control_reply {
    u8 operation;
    u8 reserved;
    u8 msg_length;
    u8 function;
    le<u16> dev_handle;
    u8 ioc_parameter;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_2;
    le<u16> reserved_3;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
};
static_assert(sizeof(mpi_sas_io_unit_control_reply) == 20);

// ---- SATA pass-through ----

enum : u16 {
    MPI_SATA_PT_REQ_PT_FLAGS_READ = 0x0001,
    MPI_SATA_PT_REQ_PT_FLAGS_WRITE = 0x0002,
    MPI_SATA_PT_REQ_PT_FLAGS_PIO = 0x0010,
    MPI_SATA_PT_REQ_PT_FLAGS_DMA = 0x0020,
    MPI_SATA_PT_REQ_PT_FLAGS_EXECUTE_DIAG = 0x0100,
};

constexpr u32 MPI_SATA_FIS_SIZE = 20;

struct mpi_sata_passthrough_request {
    le<u16> dev_handle;
    u8 chain_offset;
    u8 function;
    le<u16> passthrough_flags;
    u8 reserved;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_2;
    le<u32> reserved_3[3];
    le<u32> data_length;
    u8 command_fis[MPI_SATA_FIS_SIZE]; // a host-to-device register FIS
    mpi_sge_simple64 sgl;
};
static_assert(sizeof(mpi_sata_passthrough_request) == 60 && offsetof(mpi_sata_passthrough_request, command_fis) == 28);

struct mpi_sata_passthrough_reply {
    le<u16> dev_handle;
    u8 msg_length;
    u8 function;
    le<u16> passthrough_flags;
    u8 reserved;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 sas_status;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    u8 status_fis[MPI_SATA_FIS_SIZE]; // the device-to-host register FIS that ended the command
    le<u32> status_control_registers;
    le<u32> transfer_count;
};
static_assert(sizeof(mpi_sata_passthrough_reply) == 48 && offsetof(mpi_sata_passthrough_reply, sas_status) == 13);

// SASStatus of the SATA and SMP pass-through replies.
enum : u8 {
    MPI_SASSTATUS_SUCCESS = 0x00,
    MPI_SASSTATUS_UNKNOWN_ERROR = 0x01,
    MPI_SASSTATUS_INVALID_FRAME = 0x02,
    MPI_SASSTATUS_UTC_BAD_DEST = 0x03,
    MPI_SASSTATUS_UTC_CONNECT_RATE_NOT_SUPPORTED = 0x05,
    MPI_SASSTATUS_UTC_WRONG_DESTINATION = 0x08,
    MPI_SASSTATUS_SDSF_NAK_RECEIVED = 0x10,
    MPI_SASSTATUS_SDSF_CONNECTION_FAILED = 0x11,
    MPI_SASSTATUS_INITIATOR_RESPONSE_TIMEOUT = 0x12,
};

// ---- SMP pass-through ----

enum : u8 {
    MPI_SMP_PT_REQ_PT_FLAGS_IMMEDIATE = 0x80, // the request frame lies in the message; the response in the reply
    MPI_SMP_PHYSICAL_PORT_ANY = 0xFF,
};

// A request with the immediate flag carries its SMP frame from byte 32; a request without carries two simple
// elements there, the request first and the response second.
constexpr u32 MPI_SMP_IMMEDIATE_REQUEST_SIZE = MPI_FRAME_SIZE - 32;

struct mpi_smp_passthrough_request {
    u8 passthrough_flags;
    u8 physical_port;
    u8 chain_offset;
    u8 function;
    le<u16> request_data_length;
    u8 sgl_flags;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
    le<u32> reserved_2;
    le<u64> sas_address; // of the SMP target; the adapter's own address names its SGPIO function
    le<u32> reserved_3[2];
    union {
        u8 request[MPI_SMP_IMMEDIATE_REQUEST_SIZE];
        mpi_sge_simple64 sgl[2];
    };
};
static_assert(offsetof(mpi_smp_passthrough_request, sas_address) == 16);
static_assert(offsetof(mpi_smp_passthrough_request, request) == 32 &&
              sizeof(mpi_smp_passthrough_request) == MPI_FRAME_SIZE);

// The SMP elements of a non-immediate request: the response element carries neither last-element nor end-of-list.
enum : u8 {
    MPI_SMP_SGE_FLAGS_REQUEST = MPI_SGE_END_OF_BUFFER | MPI_SGE_FLAGS_SIMPLE_WRITE, // 0x56
    MPI_SMP_SGE_FLAGS_RESPONSE = MPI_SGE_END_OF_BUFFER | MPI_SGE_FLAGS_SIMPLE_READ, // 0x52
};

constexpr u32 MPI_SMP_IMMEDIATE_RESPONSE_SIZE = MPI_FRAME_SIZE - 24;

struct mpi_smp_passthrough_reply {
    u8 passthrough_flags;
    u8 physical_port;
    u8 msg_length;
    u8 function;
    le<u16> response_data_length; // the SMP response, its CRC included
    u8 sgl_flags;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved;
    u8 reserved_2;
    u8 sas_status;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u32> reserved_3;
    u8 response_data[MPI_SMP_IMMEDIATE_RESPONSE_SIZE]; // with an immediate request
};
static_assert(offsetof(mpi_smp_passthrough_reply, sas_status) == 13 &&
              offsetof(mpi_smp_passthrough_reply, response_data) == 24);
static_assert(sizeof(mpi_smp_passthrough_reply) == MPI_FRAME_SIZE);

// SMP READ GPIO REGISTER of the adapter's SGPIO function (the frame header is `smp_request_header` of "wire/smp.h").
enum : u8 {
    MPI_SGPIO_REGISTER_CONFIG = 0,
    MPI_SGPIO_REGISTER_RX = 1,
    MPI_SGPIO_REGISTER_RX_GP = 2,
    MPI_SGPIO_REGISTER_TX = 3,
    MPI_SGPIO_REGISTER_TX_GP = 4,
};

// In the RX register each drive has one byte; bit 1 set means no drive (or no SGPIO backplane) at that bay.
constexpr u8 MPI_SGPIO_RX_ABSENT = 0x02;

// ---- TOOLBOX ----

enum mpi_tool : u8 {
    MPI_TOOLBOX_CLEAN_TOOL = 0x00,
    MPI_TOOLBOX_MEMORY_MOVE_TOOL = 0x01,
    MPI_TOOLBOX_DIAG_DATA_UPLOAD_TOOL = 0x02,
    MPI_TOOLBOX_ISTWI_READ_WRITE_TOOL = 0x03,
    MPI_TOOLBOX_BEACON_TOOL = 0x05,
    MPI_TOOLBOX_DIAGNOSTIC_CLI_TOOL = 0x06,
};

// A request that names no tool-specific fields, and the reply of every tool but ISTWI.
struct mpi_toolbox_request {
    u8 tool;
    u8 reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
};
static_assert(sizeof(mpi_toolbox_request) == 12);

struct mpi_toolbox_reply {
    u8 tool;
    u8 reserved;
    u8 msg_length;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u16> reserved_5;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
};
static_assert(sizeof(mpi_toolbox_reply) == 20);

// TOOLBOX CLEAN: which of the IOC's NVRAM regions to erase.
enum : u32 {
    MPI_TOOLBOX_CLEAN_NVSRAM = 1u << 0,
    MPI_TOOLBOX_CLEAN_PERSIST_MANUFACT_PAGES = 1u << 3,
};

struct mpi_toolbox_clean_request {
    mpi_toolbox_request header;
    le<u32> flags;
};
static_assert(sizeof(mpi_toolbox_clean_request) == 16);

// ISTWI: a transfer on one of the IOC's I2C buses, to the device of manufacturing page 8's entry DevIndex.
enum mpi_istwi_action : u8 {
    MPI_TOOL_ISTWI_ACTION_READ_DATA = 0x01,
    MPI_TOOL_ISTWI_ACTION_WRITE_DATA = 0x02,
    MPI_TOOL_ISTWI_ACTION_SEQUENCE = 0x03, // write the first element's bytes, then read the second's
    MPI_TOOL_ISTWI_ACTION_RESERVE_BUS = 0x10,
    MPI_TOOL_ISTWI_ACTION_RELEASE_BUS = 0x11,
    MPI_TOOL_ISTWI_ACTION_RESET = 0x12,
};

constexpr u8 MPI_TOOL_ISTWI_FLAG_AUTO_RESERVE_RELEASE = 0x80;

enum mpi_istwi_status : u8 {
    MPI_ISTWI_STATUS_SUCCESS = 0x00,
    MPI_ISTWI_STATUS_BUS_BUSY = 0x01,         // another master holds the bus: worth a retry
    MPI_ISTWI_STATUS_ARBITRATION_LOST = 0x02, // worth a retry
    MPI_ISTWI_STATUS_DEVICE_NAK = 0x03,       // nobody at the address
    MPI_ISTWI_STATUS_TIMEOUT = 0x04,          // worth a retry
    MPI_ISTWI_STATUS_INVALID_DEVICE = 0x05,   // DevIndex names no entry of manufacturing page 8
};

struct mpi_toolbox_istwi_request {
    u8 tool;
    u8 reserved;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u32> reserved_5[2];
    le<u16> dev_index;
    u8 action;
    u8 sgl_flags;
    le<u16> tx_data_length;
    le<u16> rx_data_length;
    u8 flags;
    u8 reserved_6[3];
    le<u32> reserved_7;
    mpi_sge_simple64 sgl[2]; // a write: one element; a sequence: what to send, then where to receive
};
static_assert(sizeof(mpi_toolbox_istwi_request) == 60 && offsetof(mpi_toolbox_istwi_request, dev_index) == 20);
static_assert(offsetof(mpi_toolbox_istwi_request, sgl) == 36);

struct mpi_toolbox_istwi_reply {
    u8 tool;
    u8 reserved;
    u8 msg_length;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u16> reserved_5;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u16> dev_index;
    u8 action;
    u8 istwi_status;
    le<u32> reserved_6;
    le<u16> tx_data_count;
    le<u16> rx_data_count;
    le<u32> reserved_7;
};
static_assert(sizeof(mpi_toolbox_istwi_reply) == 36 && offsetof(mpi_toolbox_istwi_reply, istwi_status) == 23);
static_assert(offsetof(mpi_toolbox_istwi_reply, tx_data_count) == 28);

// The largest ISTWI transfer: 1024 data bytes behind up to 4 offset bytes.
constexpr u32 MPI_ISTWI_MAX_DATA = 1024;
constexpr u32 MPI_ISTWI_BUFFER_SIZE = MPI_ISTWI_MAX_DATA + 4;

// ---- Firmware download and upload ----

enum : u8 {
    MPI_FW_IMAGE_TYPE_FW = 0x01,
    MPI_FW_IMAGE_TYPE_BIOS = 0x02,
    MPI_FW_IMAGE_TYPE_NVDATA = 0x03,
};

constexpr u8 MPI_FW_DOWNLOAD_MSGFLAGS_LAST_SEGMENT = 0x01;

struct mpi_fw_transfer_request {
    u8 image_type;
    u8 reserved;
    u8 chain_offset;
    u8 function; // FW_DOWNLOAD or FW_UPLOAD
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u32> total_image_size;
    le<u32> reserved_5;
    le<u32> image_offset;
    le<u32> image_size; // of this segment
    // the SGL follows at byte 28
};
static_assert(sizeof(mpi_fw_transfer_request) == 28);

struct mpi_fw_transfer_reply {
    u8 image_type;
    u8 reserved;
    u8 msg_length;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u16> reserved_5;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u32> actual_image_size; // FW_UPLOAD
};
static_assert(sizeof(mpi_fw_transfer_reply) == 24);

// ---- Firmware diagnostic buffers ----

enum mpi_diag_buffer_type : u8 {
    MPI_DIAG_BUF_TYPE_TRACE = 0,
    MPI_DIAG_BUF_TYPE_SNAPSHOT = 1,
    MPI_DIAG_BUF_TYPE_EXTENDED = 2,
    MPI_DIAG_BUF_TYPE_COUNT = 3,
};

constexpr u32 MPI_DIAG_PRODUCT_SPECIFIC_SIZE = 40;

struct mpi_diag_buffer_post_request {
    u8 extended_type;
    u8 buffer_type;
    u8 chain_offset;
    u8 function;
    le<u16> reserved;
    u8 reserved_2;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
    le<u32> reserved_4;
    le<u64> buffer_address;
    le<u32> buffer_length;
    le<u32> reserved_5;
    u8 product_specific[MPI_DIAG_PRODUCT_SPECIFIC_SIZE];
};
static_assert(sizeof(mpi_diag_buffer_post_request) == 72 &&
              offsetof(mpi_diag_buffer_post_request, buffer_address) == 16);

struct mpi_diag_buffer_post_reply {
    u8 extended_type;
    u8 buffer_type;
    u8 msg_length;
    u8 function;
    le<u16> reserved;
    u8 reserved_2;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_3;
    le<u16> reserved_4;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
    le<u32> transfer_length;
};
static_assert(sizeof(mpi_diag_buffer_post_reply) == 24);

struct mpi_diag_release_request {
    u8 reserved;
    u8 buffer_type;
    u8 chain_offset;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
};
static_assert(sizeof(mpi_diag_release_request) == 12);

struct mpi_diag_release_reply {
    u8 reserved;
    u8 buffer_type;
    u8 msg_length;
    u8 function;
    le<u16> reserved_2;
    u8 reserved_3;
    u8 msg_flags;
    u8 vp_id;
    u8 vf_id;
    le<u16> reserved_4;
    le<u16> reserved_5;
    le<u16> ioc_status;
    le<u32> ioc_log_info;
};
static_assert(sizeof(mpi_diag_release_reply) == 20);
