// The ioctls by which management programs reach the controller, and their records.
#pragma once

#include "wire/ciss.h"

// Gives the request numbers and the argument records that go with them. The numbers follow the
// Linux ioctl encoding: direction in bits 30-31, argument size in bits 16-29, type 0x42 in bits
// 8-15, command in bits 0-7. VCISS_PASSTHRU, 0xC058420B, thus copies both ways and carries 0x58 =
// 88 bytes, the size of `passthru_request`. A record cannot change size without falling out of
// step with its number.
enum vciss_ioctl : u32 {
    VCISS_GET_PCI_INFO = 0x80084201,
    VCISS_GET_COALESCING = 0x80084202,
    VCISS_SET_COALESCING = 0x40084203,
    VCISS_GET_NODE_NAME = 0x80104204,
    VCISS_SET_NODE_NAME = 0x40104205,
    VCISS_GET_HEARTBEAT = 0x80044206,
    VCISS_GET_BUS_TYPES = 0x80044207,
    VCISS_GET_FIRMWARE_VERSION = 0x80044208,
    VCISS_GET_DRIVER_VERSION = 0x80044209,
    VCISS_REVALIDATE_VOLUMES = 0x0000420A,
    VCISS_PASSTHRU = 0xC058420B,
    VCISS_DEREGISTER_DISK = 0x0000420C,
    VCISS_REGISTER_NUMBERED_DISK = 0x4004420D, // not served
    VCISS_REGISTER_NEW_DISK = 0x0000420E,
    VCISS_RESCAN_DISK = 0x00004210, // not served
    VCISS_GET_LUN_INFO = 0x800C4211,
    VCISS_BIG_PASSTHRU = 0xC0604212,

    // From 32-bit programs only.
    VCISS_PASSTHRU_32 = 0xC054420B,
    VCISS_BIG_PASSTHRU_32 = 0xC0584212,
};

// ---- Pass-through ----

constexpr u32 PASSTHRU_PIECE_LIMIT = 128000; // bytes
// At the piece limit, 32 pieces hold 32 * 128000 = 4096000 bytes.
constexpr u32 PASSTHRU_MAX_PIECES = 32;

// The start of a ciss_error_info.
struct passthru_error_info {
    u8 ScsiStatus;
    u8 SenseLen;
    le<u16> CommandStatus;
    le<u32> ResidualCnt;
    u8 MoreInfo[8];
    u8 SenseInfo[32];
};
static_assert(sizeof(passthru_error_info) == 48);

// What every form of the request begins with.
struct passthru_command {
    ciss_lun_address lun;
    u8 CDBLen;
    ciss_type_byte Type;
    le<u16> Timeout;
    u8 CDB[SCSI_CDB_SIZE];
    passthru_error_info error; // the answer
};
static_assert(sizeof(passthru_command) == 76 && offsetof(passthru_command, error) == 28);

struct passthru_request {
    passthru_command command;
    // Sixteen bits, so this form describes at most 65535 bytes; the big form has a 32-bit size.
    le<u16> buffer_size;
    // le<> fields have alignment 1, so the gap a C compiler would leave before an 8-byte pointer
    // is spelled out: 76 + 2 + 2 puts `buffer` at 80.
    u8 padding[2];
    le<u64> buffer;
};
static_assert(sizeof(passthru_request) == 88);

struct passthru_request_32 {
    passthru_command command;
    le<u16> buffer_size;
    u8 padding[2];
    le<u32> buffer;
};
static_assert(sizeof(passthru_request_32) == 84);

struct big_passthru_request {
    passthru_command command;
    le<u32> piece_size; // the driver holds the buffer in pieces of this size
    le<u32> buffer_size;
    // Brings `buffer` from offset 84 to 88, a multiple of 8.
    u8 padding[4];
    le<u64> buffer;
};
static_assert(sizeof(big_passthru_request) == 96);

struct big_passthru_request_32 {
    passthru_command command;
    le<u32> piece_size;
    le<u32> buffer_size;
    // A 4-byte pointer is already aligned at 84, so no padding is needed here.
    le<u32> buffer;
};
static_assert(sizeof(big_passthru_request_32) == 88);

// ---- Queries ----

struct vciss_pci_info {
    u8 bus;
    u8 devfn;
    le<u16> domain;
    le<u32> board_id;
};
static_assert(sizeof(vciss_pci_info) == 8);

struct vciss_coalescing {
    le<u32> delay;
    le<u32> count;
};

struct vciss_node_name {
    char text[16];
};

struct vciss_firmware_version {
    // Four characters fill the field and leave no room for a terminating zero.
    char text[4];
};

struct vciss_lun_info {
    le<u32> lun_id;
    le<u32> open_count;
    le<u32> partition_count;
};
