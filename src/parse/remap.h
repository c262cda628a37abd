// Repairs blocks that a drive cannot read or write. The ERROR task does it, unless said otherwise.
#pragma once

#include "resource/physical_request.h"

struct logical_request;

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

// Writes one sector to the drive from the start of the recovery buffer. Answers an internal command's status.
u8 regen_write_sector(u8 drive, u64 block, u32 unused);

// Looks for a write in the chain (through `next_request`) that carries the drive's block (any drive for NO_DRIVE). True
// and the host address of the block's data when one does; false and 0 otherwise.
bool is_block_in_write_sequence(u32 drive, u64 block, physical_request& chain, u64& host_address);
// The same, answering the write that carries the block, or null.
physical_request* write_holding_block(u32 drive, u64 block, physical_request& chain, u64& host_address);

// Makes the drive's blocks unreadable for good, so that a read fails rather than return wrong data. 0 when marked (or
// already known to be bad), 4 when it failed. A span of 0 also enters the block in the media error log.
u8 mark_bad_permanently(u32 drive, u64 block, u32 span, u64 start, logical_request& logical, physical_request& request,
                        u8* buffer);

// At load, in the task that loads: finishes the remap that the configuration records as under way.
void finish_remap();

// Makes one block unreadable for good, from the console. Answers as mark_bad_permanently does.
u8 mark_ure(u32 drive, u64 block);
