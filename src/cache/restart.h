// The cache's side of a restart after power loss: the metadata area at the start of the backed memory, the check of
// that memory at start-up, and the decision whether the data found there belong to this controller and this
// configuration, and are written out again, or are discarded and reported.
#pragma once

#include "platform/types.h"

// The layout that the start-up fixes, besides the line table's: where the cache memory, its metadata area and the line
// status records lie for the processor.
extern u8* cache_base_address;
extern u8* config_area_address;
extern u8* status_area_start;

// The area's record of whether the backup status could be trusted when the signatures were last written, and its
// layout version, as the start found them.
extern u32 old_batt_status_broke;
extern u32 old_cache_version;

// The start-up check of the backed memory for data kept across a power loss (Cache_PreInit runs it).
void cache_data_check(bool full_test);

// Writes the metadata area's header afresh: the board's signature, the backup marker off, the configuration's
// signature, the layout version and the update count. False when a write failed.
bool initialize_cache_signatures();
// Writes the backup marker's off value. 1 when written.
u32 destroy_cache_signature();

enum cache_move_direction : u8 {
    CACHE_MOVE_INTO_CACHE = 0,
    CACHE_MOVE_FROM_CACHE = 1,
};
// Copies `words` 32-bit words between the buffer and backed memory at `offset` from its start. 1, or 0 without
// backed memory, with the memory unusable or when the access failed; a failure sets the memory-error flag of its
// direction.
u32 local_cache_move(u32 offset, void* buffer, u16 words, u8 direction);
