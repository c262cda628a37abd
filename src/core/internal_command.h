// The firmware's own commands to its drives, expanders and enclosure processors.
//
// They take the same queues and time-outs as host I/O, and use no memory but the caller's. The result is the OR of the
// `driver_status` of every pass; sense data and error codes of the last pass stay in the physical request.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// Opcodes with a meaning of their own here.
enum : u8 {
    INTERNAL_SMP_FRAME = 0x40,
    INTERNAL_ENABLE_TLR = 0xC2,
};

// Bits of `param`, where it is no byte of the CDB.
enum : u8 {
    // READ, WRITE, SEND DIAGNOSTIC, START STOP UNIT and SMP frames.
    PARAM_KEEP_UNIT = 0x80,
    PARAM_KEEP_REQUEST_TYPE = 0x40,
    // READ: XOR the data into the physical request's `parity_buffer_address`.
    PARAM_XOR_READ = 0x20,
    // WRITE: the buffer so many times over, each time behind the prefix if asked.
    PARAM_REPEAT_MASK = 0x07,
    PARAM_WITH_PREFIX = 0x08,
    // START STOP UNIT.
    PARAM_START = 0x01,
    PARAM_IMMEDIATE = 0x02,
    // SMP: the request frame is at the start of the buffer, not in the CDB, and the response comes behind it.
    PARAM_FRAME_IN_BUFFER = 0x10,
};

constexpr u32 SMP_RESPONSE_OFFSET = 48; // with PARAM_FRAME_IN_BUFFER

// Before the call the caller sets the physical request's `request_type`, the logical request's `physical_count` and,
// for SMP, ATA pass-through, MAINTENANCE IN and the vendor pass-throughs, the CDB.
struct internal_cmd {
    u8 opcode = 0;
    u8 subpage = 0; // of the MODE SENSE port page
    u16 drive = 0;
    u8 param = 0;
    bool wait = false;
    u8 xor_multiplier = 0;
    u8 bmic_command = 0;
    u64 prefix_buffer = 0;
    u32 prefix_length = 0;
    void* buffer = nullptr;
    u64 lba = 0;
    u32 length = 0; // bytes, also of block commands
    logical_request* logical = nullptr;
    physical_request* physical = nullptr;
};

// A command whose answer begins with its length is first asked for that alone, and is always waited for. A call that
// waits returns outside the firmware-wide section, also when its caller held it.
u8 internal_command(internal_cmd& command);

// The usual call: one command, waited for. With no logical request it runs under the task's reserved one.
u8 run_internal_command(internal_cmd command);

u8 test_unit_ready(u32 drive, physical_request& request);
// `buffer` takes 18 bytes of sense data.
u8 clear_ua_condition(u32 drive, physical_request& request, void* buffer);
// Drive 32 is every drive, and gives the worst result. The request may be null.
u8 synchronize_drive_cache(u32 drive, physical_request* request, u64 lba, u32 blocks);
// Not supported: it always fails.
u8 set_drive_capacity(u32 drive, u64 blocks, physical_request* request, void* buffer);
