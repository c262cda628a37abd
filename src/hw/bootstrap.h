// The tables that manufacture wrote into the bootstrap NVRAM.
//
// The firmware only reads them. A read that fails gives a neutral value; no table leads outside the device.
#pragma once

#include "wire/nvram.h"

enum : s32 {
    NVRAM_TABLE_COPIED = 0,
    NVRAM_TABLE_ABSENT = 1,
    NVRAM_TABLE_BAD_REQUEST = -1, // also without memory
    NVRAM_TABLE_UNREADABLE = -2,
    NVRAM_TABLE_TRUNCATED = -3, // the buffer holds the table's start
};

s32 readNvramTableById(void* buffer, u32 length, u8 id, u32* offset = nullptr);
// The table's offset, or -1.
s32 findNvramTableWithId(u8 id);

u8 get_MPI_misc_ctrl();
u8 getBootloaderRev();
u8 getPlatformNvramFormatRev();
u8 getPlatformNvramRev();
bool roTableSupportsChecksums();

// 0 when the read-only tables are consistent or carry no checksums. Without `tables`, they are read from the device.
u8 testTableChecksum(const u8* tables = nullptr, u32 length = 0);

enum : u32 {
    BOOTSTRAP_SKIP_BOARD_TABLE = 0x1,
    BOOTSTRAP_DISTRUST_BOARD_ID = 0x2,
};

enum : u32 {
    BOOTSTRAP_VALID = 0,
    BOOTSTRAP_NO_BOARD_ID = 1,
    BOOTSTRAP_NO_FAILURES = 3,
    BOOTSTRAP_NO_CHECKSUMS = 7,
    BOOTSTRAP_NO_AUTHENTICATION_DATA = 8,
};

u32 checkValidBootstrap(u32 flags);
void dumpBootNvramToSerial();

// The sum of the bytes, modulo 256.
u8 calculateChecksum(const void* data, u32 length);

u32 getPlatformId();
bool platform_is_flashable();

// This platform records no failures, updates nothing and has no loss factors.
u32 getNvramFailCodes();
u32 bootstrapUpdateFromEmbedded();
u32 updateBootstrapNvram();
u32 get_nvram_lfs();
void process_nvram_loss_factors();
void check_nvram_loss_factors();

constexpr u32 LOSS_FACTOR_PORTS = 8;

struct loss_factors {
    u8 dis;
    u8 lf;
    u8 sl_sas;
    u8 sl_sata;
    u8 lfv;
    u8 pbp;
    u8 first[LOSS_FACTOR_PORTS][3];
    u8 second[LOSS_FACTOR_PORTS][3];
    u32 words[LOSS_FACTOR_PORTS][4];
};

void print_lf_serial_debug(const loss_factors& factors);
