// What differs between the RAID levels, as one table of operations.
#pragma once

#include "wire/ris.h"

struct raid_operations {
    // The volume state that the member states amount to. Sets `changed` when it has declared members OK.
    u8 (*unit_state)(unit_config& layout, bool& changed);
};

extern raid_operations raid_api[FT_MODE_COUNT];
