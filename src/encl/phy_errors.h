// Watches the error counts of the controller's and the expanders' phys.
#pragma once

#include "platform/types.h"

extern u32 last_expander_check_time; // ticks; 0 until the first check

// The buffer is one that a device can reach, of at least a sector.
void check_phy_DWORD_errors(void* buffer);

// After a link has gone down: asks the enclosure whether it has disabled the connector. Only in PAL_EVENT.
void check_expander_phy_status(u32 expander, u8 phy);
