// One command to one drive, expander or adapter, and the pool of them.
//
// Taking and returning a request cost constant time. Returning one never waits and is allowed in any context; taking
// one suspends the calling task, outside the section, while the pool is empty.
#pragma once

#include "resource/hal_status.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "wire/ciss.h"
#include "wire/scsi.h"

struct PALRoot;

constexpr u32 PHYSICAL_REQUEST_COUNT = 1127;

enum originator : u8 {
    ORIG_HOST_IO,
    ORIG_PASS_THROUGH,
    ORIG_TRANSFER,
    ORIG_INTERNAL_COMMAND,
    ORIG_ICL_COMPLETION,
    ORIG_RAPID_PARITY_INIT,
};

enum operation : u8 {
    DISK_OPERATION,
    HOST_BUFFER_OPERATION, // a copy between the request's buffer and the host; no drive takes part
    ZERO_CHECK_OPERATION,
    ZERO_CHECK_OPERATION_FIND_MM,
    RECOVER_OPERATION,
    RECOVER_OPERATION_POTENTIAL,
};

// physical_request::iop_error: how the adapter ended the command.
enum : u8 {
    IOP_OK = 0,
    IOP_ABORTED = 2,
    IOP_DEVICE_STATUS = 4, // see `iop_scsi_status` and the sense data
    IOP_INVALID_REQUEST = 6,
    IOP_SELECTION_TIMEOUT = 10,
    IOP_COMMAND_TIMEOUT = 11,
    IOP_BUS_RESET = 14,
    IOP_PARITY_ERROR = 15,
    IOP_AUTOSENSE_FAILED = 16,
    IOP_DATA_OVERRUN = 18,
    IOP_PROTOCOL_ERROR = 20,
    IOP_DEVICE_RESET = 23,
    IOP_DATA_UNDERRUN = 34,
    IOP_LUN_RESET = 39,
    IOP_TERMINATED_EXTERNALLY = 46,
    IOP_INVALID_FUNCTION = 48,
    IOP_ADAPTER_ERROR = 49,
    IOP_FAILED_BY_FIRMWARE = 255, // it never reached a drive
};

// The SCSI status as the whole firmware holds it: the standard byte, shifted right once.
enum iop_status : u8 {
    IOP_STATUS_GOOD = SCSI_STATUS_GOOD >> 1,
    IOP_STATUS_CHECK_CONDITION = SCSI_STATUS_CHECK_CONDITION >> 1,
    IOP_STATUS_BUSY = SCSI_STATUS_BUSY >> 1,
    IOP_STATUS_RESERVATION_CONFLICT = SCSI_STATUS_RESERVATION_CONFLICT >> 1,
    IOP_STATUS_TASK_SET_FULL = SCSI_STATUS_TASK_SET_FULL >> 1,
    IOP_STATUS_LAST_OF_DEVICE = 32, // those above come from the transport
    IOP_STATUS_CONNECTION_LOST = 82,
    IOP_STATUS_CONNECTION_REFUSED = 83,
};

// physical_request::request_type
enum physical_kind : u8 {
    PHYSICAL_SCSI,
    PHYSICAL_SMP,
    PHYSICAL_ATA_PASS_THROUGH, // the issuer has built the CDB
    PHYSICAL_ADAPTER,
};

// PALPhyReq::RequestType
enum : u32 {
    PAL_REQ_TYPE_SAS = 1,
    PAL_REQ_TYPE_SMP = 2,
    PAL_REQ_TYPE_ADAPTER = 4,
    PAL_REQ_TYPE_ATA_PASSTHRU = 8,
};

enum : u8 {
    SMGR_PRIORITY_NONE = 0,
    SMGR_PRIORITY_HIGHEST = 1,
    SMGR_PRIORITY_LOWEST = 15,
};

enum queue_type : u8 {
    Q_SIMPLE,
    Q_HEAD_OF_QUEUE,
    Q_ORDERED,
};

// physical_request::abort_on_timeout
enum : u8 {
    TIMEOUT_EXPIRED = 0x01,
    TIMEOUT_WANTS_ABORT = 0x02,
};

constexpr u8 QUEUE_FLAG_HUGE = 0x01; // counted in the drive's `huge_outstanding`
constexpr u8 XOR_STEPS_ISSUED = 255; // as `xor_multiply_count`
constexpr u8 DRIVE_RETRIES = 2;      // the `retry_count` of a fresh request
constexpr u32 TIMEOUT_NEVER = 0x7FFF'FFFF;

// physical_transfer::flags
enum : u32 {
    TRANSFER_OUT = 0x0001, // to the device
    TRANSFER_IN = 0x0002,
    TRANSFER_FOR_XOR = 0x0004,
    TRANSFER_ALSO_TO_HOST = 0x8000, // a read for XOR, of which the host wants a part as well
};

// With TRANSFER_ALSO_TO_HOST: the element that says which part of a read's buffer the host wants.
constexpr u32 HOST_PART_ELEMENT = 2;

// physical_transfer::host_sg_flags
constexpr u64 SG_ALL_BUS_ADDRESSES = ~u64{0};

// The elements after the inline ones, which follow this header. Requests that carry the same data share them.
struct sg_overflow {
    u32 other_users; // atomic

    sg_element* elements() { return reinterpret_cast<sg_element*>(this + 1); }
};

// The data of a request.
struct physical_transfer {
    u32 flags;
    u32 bytes_to_transfer;
    u32 sg_offset; // where the data begins in the logical request's list, in bytes
    u32 sg_count;
    u64 host_sg_flags;   // not 0 when the elements hold bus addresses; the bit of a bit-bucket element is clear
    sg_overflow* sg_ptr; // in LPRAM
    void* PAL_sg_ptr;    // in SHRAM: room for the adapter's own form of a long list

    // A buffer of the request's own is element 0. Completion releases both descriptors.
    xrram_desc* buffer_index;
    xrram_desc* datum_staging_buffer_index;
    u32 buffer_size;          // blocks
    u16 parity_buffer_offset; // blocks

    // With `xor_multiply_count`, the destinations follow element 0.
    sg_element sg[INLINE_SG_ELEMENTS + 1];

    sg_element& element(u32 index)
    {
        return index < INLINE_SG_ELEMENTS ? sg[index] : sg_ptr->elements()[index - INLINE_SG_ELEMENTS];
    }

    void set_single_element(u64 address, u32 bytes)
    {
        sg[0] = {address, bytes, 0};
        sg_count = 1;
        bytes_to_transfer = bytes;
    }

    void set_buffer(const void* buffer, u32 bytes)
    {
        set_single_element(reinterpret_cast<uintptr_t>(buffer), bytes);
        host_sg_flags = 0;
    }

    u8* buffer() const { return reinterpret_cast<u8*>(sg[0].address.get()); }
};

// The part of a request that is handed to an adapter back-end.
struct PALPhyReq {
    PALRoot* PALRootPtr;
    physical_request* UserCmdPtr;
    u64 Handle;
    u32 RequestType;
    u32 PLErrLog;
    u16 PLErr;
    u8 Bus;
    u8 TargetID;
    u8 response[2];
    hal_status transfer_status;
    physical_request* hal_sequence;
    PALPhyReq* pal_next_request;
};

constexpr u32 IOP_SENSE_SIZE = 56;

// As the device returned it. get_sense_info reads either format.
union iop_sense_data {
    u8 bytes[IOP_SENSE_SIZE];
    fixed_sense_data fixed;
    descriptor_sense_data descriptor;
};

struct physical_request {
    // ---- What is to be done ----
    originator originator_code;
    operation operation_type;
    u8 drive;         // the member's drive number
    u8 parity_drive;  // of the row
    u16 actual_drive; // the device that serves the member
    u16 scsi_lun;
    u8 cdb[SCSI_CDB_SIZE];
    u8 cdb_length;
    physical_kind request_type;
    queue_type q_type;
    u8 priority;
    u8 phy;
    u8 unrotated_drive_index; // the strip's place in data order
    u8 parity_group_number;
    u64 block; // on the drive
    logical_request* logical;

    // ---- Its stripe lock. Only the first request of a chain takes it. ----
    u64 stripe;
    u32 stripe_length;
    bool stripe_operation; // takes the lock
    u8 unlock_count;       // how many completions release it

    // ---- Its sequence. A request whose `sequence` is itself releases the lock once when it completes; one whose
    // `sequence` is another is counted there, and the last of those starts that other's chain. ----
    u8 sequence_count;
    u8 xor_multiply_count;
    bool xor_read; // the data read is XORed into `parity_buffer_address`
    u8 xor_rd_count;
    u64 parity_buffer_address;
    physical_request* next_request; // the chain, scheduled as one
    physical_request* sequence;
    physical_request* next_xor;
    hal_status wcxc_transfer_status;

    // ---- On its way ----
    u8 path;
    u8 bus_id; // the adapter
    u8 scsi_id;
    u8 msix_vector;
    u8 queue_flags;
    u8 outstanding;
    u8 reject_code;
    u8 abort_on_timeout;
    u8 bus_resets_occurred;
    u8 cache_req_status;
    u8 retry_count; // immediate retries left
    u8 recover_retry_count;
    u8 reset_count;
    u32 start_time;
    u32 timeout_value;  // seconds; only for a request that brings its own time-out
    u32 timeout_expiry; // the second at which it expires
    void (*timeout_handler)(physical_request&);
    void* iop; // the adapter's slot
    PALPhyReq pal;

    physical_request* elevator_down;
    physical_request* next_stripe;
    physical_request* next_free; // also on the list of chains that wait for their buffers
    physical_request* prev_outst;
    physical_request* next_outst;
    physical_request* next_complete;
    physical_request* next_recover;
    physical_request* next_dma_wait;
    physical_request* prev_dma_wait;

    // ---- How it ended ----
    u8 driver_status;
    u8 iop_error;
    u8 iop_scsi_status; // iop_status
    u32 iop_residual;
    iop_sense_data iop_sense;

    // Last, because allocation clears everything but its elements.
    physical_transfer transfer;
};

// READ and WRITE as the firmware sends them to drives.
inline bool is_drive_read(const physical_request& request)
{
    return request.cdb[0] == SCSI_READ_10 || request.cdb[0] == SCSI_READ_16;
}

inline bool is_drive_write(const physical_request& request)
{
    return request.cdb[0] == SCSI_WRITE_10 || request.cdb[0] == SCSI_WRITE_16;
}

inline bool has_sense_data(const physical_request& request)
{
    return request.iop_error == IOP_DEVICE_STATUS && request.iop_scsi_status == IOP_STATUS_CHECK_CONDITION;
}

// Gives the verdict for a request that no drive will see.
inline void mark_failed_by_firmware(physical_request& request)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_FAILED_BY_FIRMWARE;
}

extern physical_request* physical_pool_start;
extern u32 alloc_physical_stall_count;

// 0, or -1 when there is no memory for the pool.
int init_physical_request_pool();

// What a command says when it is made: whom it answers, where it goes, and the rows that it may lock. What it leaves
// out is zero. The maker adds the CDB and the data, and anything else that its kind of command needs.
struct physical_command {
    originator originator_code = ORIG_HOST_IO;
    logical_request* logical = nullptr;
    u8 drive = 0;         // the member
    u16 actual_drive = 0; // the device
    u8 parity_group_number = 0;
    u64 block = 0;
    u64 stripe = 0;
    u32 stripe_length = 0;
};

// All zeros, but for the scatter-gather elements.
physical_request& alloc_physical_request();
// A disk operation from the pool, all zeros but for what the command says (and the scatter-gather elements). It waits
// for the pool as alloc_physical_request does.
physical_request& new_physical_request(const physical_command& command);
// Writes what the command says into a request that is all zeros: one just taken, or one that was sanitized for reuse.
// It clears nothing, so that a request is cleared once for each command.
void fill_physical_request(physical_request& request, const physical_command& command);
// Makes a copy of a request, or a request that is lent for one command, the firmware's own: it answers to `logical`
// alone, belongs to no chain or sequence, takes no lock and owns no buffer, so that its completion sets nothing else
// off.
void detach_as_internal(physical_request& request, logical_request* logical);
// For reservations at start-up. Never waits: an empty pool is a lockup.
physical_request& alloc_physical_startup();
// Releases a long list with the request, but no XRRAM buffer.
void free_physical_request(physical_request& request);
// Makes a request that is kept for reuse as it was when allocated. It releases nothing.
void sanitize_physical(physical_request& request);

// A new request for the same command and the same data as one that has not been scheduled yet. It has the same
// `sequence`, but no `next_request` and an idle transfer record. A long list is shared; an XRRAM buffer is named too,
// and the caller sees to it that it has one more owner.
physical_request& clone_physical_request(const physical_request& original);

u32 physical_requests_available();
// The place on the free list, counted from 1; 0 for a request in use.
u32 physical_request_is_free(const physical_request& request);
