// The SCSI commands that reach through to a drive's own functions: ATA commands, microcode, unreadable blocks.
#pragma once

#include "wire/endian.h"

enum : u8 {
    PASS_THROUGH_PIO_IN = 0x08, // `protocol`
    PASS_THROUGH_PIO_OUT = 0x0A,
    PASS_THROUGH_BLOCKS_IN_COUNT = 0x06, // `transfer`
    PASS_THROUGH_FROM_DEVICE = 0x08,
};

struct ata_pass_through12_cdb {
    u8 opcode;
    u8 protocol;
    u8 transfer;
    u8 features;
    u8 count;
    le<u32, 3> block;
    u8 device;
    u8 command;
    u8 reserved;
    u8 control;
};
static_assert(sizeof(ata_pass_through12_cdb) == 12);

struct ata_pass_through16_cdb {
    u8 opcode;
    u8 protocol;
    u8 transfer;
    u8 features_high;
    u8 features;
    be<u16> count;
    struct {
        u8 high; // three bytes further up in the address
        u8 low;
    } address[3];
    u8 device;
    u8 command;
    u8 control;

    constexpr u64 block() const
    {
        u64 value = 0;
        for (u32 i = 0; i < 3; i++)
            value |= (u64{address[i].high} << 24 | address[i].low) << (8 * i);
        return value;
    }
};
static_assert(sizeof(ata_pass_through16_cdb) == 16);

enum : u8 {
    WRITE_BUFFER_MODE_MASK = 0x07,
    WRITE_BUFFER_MODE_FIELD = 0x1F, // all the bits of `mode`
    WRITE_BUFFER_DATA = 0x02,
    WRITE_BUFFER_MICROCODE = 0x05,
    WRITE_BUFFER_MICROCODE_AT_OFFSET = 0x07,
    WRITE_BUFFER_MICROCODE_AT_OFFSET_DEFERRED = 0x0E,
    WRITE_BUFFER_ACTIVATE_DEFERRED = 0x0F,
};

struct write_buffer_cdb {
    u8 opcode;
    u8 mode;
    u8 buffer_id;
    be<u32, 3> offset;
    be<u32, 3> length;
    u8 control;
};
static_assert(sizeof(write_buffer_cdb) == 10);

// The flags of WRITE LONG.
enum : u8 {
    WRITE_LONG_PHYSICAL_BLOCK = 0x20,
    WRITE_LONG_UNCORRECTABLE = 0x40,
    WRITE_LONG_NO_CORRECTION = 0x80,
};
