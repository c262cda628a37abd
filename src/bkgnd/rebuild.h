// The rebuild of a member's data on its replacement.
#pragma once

#include "wire/ris.h"

struct physical_request;

extern bool rebuild_running;
extern rebuild_progress rp; // of that rebuild

bool drive_being_rebuilt(u32 drive);

// For a read from a drive that is being rebuilt. False when it lies wholly in the part that is done, and may be sent.
bool reading_from_rebuilt_blocks(const physical_request& request, u32 drive);

extern bool rebuild_needed;     // asks for a scan of the units
extern unit_config* rp_logical; // the layout under rebuild
