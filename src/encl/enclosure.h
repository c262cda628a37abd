// The enclosures in which the drives sit, and their I/O modules.
#pragma once

#include "platform/types.h"

constexpr u8 NO_IO_MODULE = 2;

// The slot of the box's I/O module that holds the expander, or NO_IO_MODULE.
u8 get_io_module_index_of_exp(u8 box, u32 expander);

enum bay_change : u8 {
    BAY_EMPTIED = 1,
    BAY_FILLED = 2,
};

void ses_update_enclosure_drive_presentmap(u32 drive, bay_change change);

// After a link has gone down: asks the enclosure whether it has disabled the connector. Only in PAL_EVENT.
void check_expander_phy_status(u32 expander, u8 phy);
