// Rapid parity initialisation.
#pragma once

#include "platform/types.h"

struct physical_request;

// Probes WRITE SAME and UNMAP, and sets the drive's `support_flags`.
void RPI_check_drive_capability(u32 drive);

// False when the unit is not being initialised, so that the drive needs a rebuild.
bool RPI_add_drive(u32 drive, u32 unit);
// From one unit or ALL_UNITS.
void RPI_remove_drive(u32 drive, u32 unit);
// Starts the unit's initialisation, or queues it behind another unit's that holds one of its drives.
void RPI_handle_unit_request(u32 unit);
// Stops the initialisation of a unit that is deleted or set anew.
void RPI_delete_unit(u32 unit);

// Takes up the initialisations that the loaded configuration records.
void RPI_init();

void RPI_complete_request(physical_request& request);
bool RPI_undergoing_in_drive(u32 drive);
// The lowest block that the unit's drives under initialisation have reached.
u64 RPI_find_least_drive_progress(u32 unit);

// One unit, or ALL_UNITS. While halted, no initialisation request is started.
void RPI_halt(u32 unit);
void RPI_resume(u32 unit);

// The background task's two calls in every pass: start what is queued, and finish what has been written.
void RPI_start();
void RPI_complete_unit_in_bkgnd();
