// The blocks that a CDB names, and the data that a VERIFY has the host send.
#pragma once

#include "platform/types.h"

struct cdb_range {
    bool valid = false; // the CDB is a read, a write or a verify
    u64 block = 0;
    u32 count = 0;
};

cdb_range scsi_cdb_to_lba(const u8* cdb);

// How a VERIFY compares, from its BYTCHK field.
enum verify_byte_check : u8 {
    VERIFY_READ_ONLY = 0,
    VERIFY_COMPARE_RANGE = 1,         // with as much data as the range holds
    VERIFY_BYTE_CHECK_RESERVED = 2,   // read only, as VERIFY_READ_ONLY
    VERIFY_COMPARE_EACH_WITH_ONE = 3, // every block with the one block sent
};

verify_byte_check verify_compare_mode(const u8* cdb);
// The bytes that a VERIFY CDB compares with: 0 when it only reads or names no block. Other CDBs answer 0.
u64 verify_compared_bytes(const u8* cdb);
