// The rebuild of a member's data on its replacement.
#pragma once

#include "wire/ris.h"

struct physical_request;

extern bool rebuild_running;
extern rebuild_progress rp; // of that rebuild

bool drive_being_rebuilt(u32 drive);

// For a read from a drive that is being rebuilt. False when it lies wholly in the part that is done, and may be sent.
bool reading_from_rebuilt_blocks(const physical_request& request, u32 drive);

// Whether the drive is the one that the rebuild is to fill next.
bool rebuildable_replacement(u32 drive);

// Notes the drive whose read failed while a stretch was rebuilt or checked.
void rebuild_set_read_error(u8 drive);

extern bool rebuild_needed;     // asks for a scan of the units
extern unit_config* rp_logical; // the layout under rebuild

// Units still to be looked at by the scan that rebuild_needed asked for.
extern u32 rebuild_units_remaining;

// Takes up the rebuild that the loaded configuration records.
void rebuild_restart();
// One step: starts a rebuild, or rebuilds one stretch of the running one.
void rebuild();

constexpr u32 NO_BACKGROUND_UNIT = 0xFFFFFFFF;
// The unit on which a rebuild, an expansion or a media check holds stripe locks, or NO_BACKGROUND_UNIT.
extern u32 background_stripe_lock_unit;
