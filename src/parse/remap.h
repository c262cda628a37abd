// Repairs blocks that a drive cannot read or write. The ERROR task does it, unless said otherwise.
#pragma once

#include "resource/physical_request.h"

enum remap_result : u8 {
    REMAP_DONE = 0,
    REMAP_MARKED_BAD = 1, // the data was not to be had, and reading the block will fail for good
    REMAP_FAILED = 2,
};

// Locks the request's range unless its logical request has; `locked` is set when the caller has to unlock it. True when
// another holds the range: then the request has gone back to the recovery queue. Returns outside the section.
bool regen_lock_stripe(physical_request& request, u8 unit, bool& locked);

// The drive and the first bad block are in the configuration's remap record.
remap_result remap_listed_sectors(u8 opcode, unit_config& layout, u64 first_block, u64 last_block, u8 parity_group);

// Reads one sector of the drive into the recovery buffer at the byte offset, or XORs it in when `xor_multiplier` is not
// 0. Answers an internal command's status: up to 3 the sector is there.
u8 regen_read_sector(u8 drive, u64 block, u32 byte_offset, u8 xor_multiplier);

// At load, in the task that loads: finishes the remap that the configuration records as under way.
void finish_remap();
