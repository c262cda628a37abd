// The rebuild of a member's data on its replacement.
#pragma once

#include "os/atomic.h"
#include "resource/logical_request.h"
#include "wire/ris.h"

struct physical_request;

extern unlocked<bool> rebuild_running; // the I/O path reads it without the section
extern rebuild_progress rp;            // of that rebuild

bool drive_being_rebuilt(u32 drive);

// Whether the running rebuild copies a member that still works (one that predicts its failure) onto its spare. The
// target of any replacement is marked as replacing its member; only the replaced member's state tells a copy from the
// rebuild of a failed member's data.
bool rebuild_copies_working_member();

// For a read from a drive that is being rebuilt. False when it lies wholly in the part that is done, and may be sent.
bool reading_from_rebuilt_blocks(const physical_request& request, u32 drive);

// Whether the level's rebuild_init may choose the drive as the target in `rp_logical`: it is being rebuilt there, and
// its rebuild has not been given up in this scan.
bool rebuildable_replacement(u32 drive);

// Notes the drive whose read failed while a stretch was rebuilt or checked.
void rebuild_set_read_error(u8 drive);

extern unlocked<bool> rebuild_needed;     // asks for a scan of the units
extern unlocked<unit_config*> rp_logical; // the layout under rebuild

// Units still to be looked at by the scan that rebuild_needed asked for.
extern u32 rebuild_units_remaining;

// Takes up the rebuild that the loaded configuration records.
void rebuild_restart();
// One step: starts a rebuild, or rebuilds one stretch of the running one.
void rebuild();

constexpr u32 NO_BACKGROUND_UNIT = 0xFFFFFFFF;
// The unit on which a rebuild, an expansion or a media check holds stripe locks, or NO_BACKGROUND_UNIT.
extern unlocked<u32> background_stripe_lock_unit; // the mappers read it without the section

// START_REBUILD: asks for a scan of the units. Completes at once.
command_result bmic_start_rebuild(logical_request& request);

// The blocks per drive of one stretch of a rebuild: whole strips up to 512 blocks, and never more than `limit`, the
// XRRAM's bytes over 4096. Where a strip exceeds the limit, the largest divisor of the strip within it.
u32 rebuild_stretch_blocks(u32 strip, u8 ft_mode, u32 limit);
