// The blocks that a CDB names.
#pragma once

#include "platform/types.h"

struct cdb_range {
    bool valid = false; // the CDB is a read, a write or a verify
    u64 block = 0;
    u32 count = 0;
};

cdb_range scsi_cdb_to_lba(const u8* cdb);
