// Which enclosure an expander belongs to, and which positions its bays get.
#pragma once

#include "platform/types.h"

// The same for the expanders of one enclosure. It is stored in the configuration, so the rule must never change.
u64 PAL_API_GenerateBoxID(u64 sas_address, u32 phy_count);

// Gives each bay a position: its mirror's, the one it had when the expander was last here, or a new one.
void PAL_API_AssignPhyToIndex(u32 expander);

// Looks for an expander of the same box among those above it in the table, or with `among_all` among all of them.
void PAL_API_AssignBoxIndex(u32 expander, bool among_all);
