// Copying or comparing a range of blocks from one drive to another, as a rebuild or a consistency check does.
#pragma once

#include "platform/types.h"

struct unit_config;

// copy_or_compare_drives: the mode.
enum : u32 {
    DRIVE_RANGE_COPY = 0,
    DRIVE_RANGE_COMPARE = 1,
    DRIVE_RANGE_COMPARE_AND_LOCATE = 3,
};

// The status bits of a range copy.
enum : u32 {
    DRIVE_RANGE_DONE = 0,
    DRIVE_RANGE_SOURCE_READ_FAILED = 1,
    DRIVE_RANGE_TARGET_READ_FAILED = 2,
    DRIVE_RANGE_INCONSISTENT = 4,
    DRIVE_RANGE_TARGET_WRITE_FAILED = 8,
    DRIVE_RANGE_NOT_POSSIBLE = 16,
};

// The same blocks of both drives. `request_flags` are added to the logical requests that do the work.
u32 copy_or_compare_drives(u8 unit, u8 target, u8 source, u64 block, u32 count, unit_config& layout, u32 mode,
                           u32 request_flags);
