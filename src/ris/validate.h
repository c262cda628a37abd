// The gate through which a configuration comes in from a drive. Nothing behind it checks an index or a divisor again.
#pragma once

#include "wire/ris.h"

enum ris_verdict : u8 {
    RIS_VALID = 0,
    RIS_NOT_VALID = 1,   // try the next copy
    RIS_UNSUPPORTED = 2, // intact, but beyond this firmware; swapped_cables says why
};

// Takes an image in its on-disk form, and leaves a valid one in memory form.
ris_verdict ris_valid(ris_image& image, u8 drive);

// Whether all members and spares are below MAX_DRIVES.
bool valid_drive_index_for_configured_drives(const unit_config& layout);

// Whether the members, level and geometry are in range and agree. A command that stores a layout which fails this
// would cost every volume at the next start.
bool layout_is_sound(const unit_config& layout);

// What each member has to hold of a volume of so many blocks. A last row that ends within its first strip is short.
u64 member_blocks_for(u64 volume_blocks, u32 strip, u32 data_drives);
