// Stand-in: a controller without rapid parity initialisation. No unit is ever being initialised that way, so a drive
// added to a unit needs a rebuild, and a drive is probed for nothing.
#include "bkgnd/rpi.h"

#include "log/lockup.h"
#include "ris/ris.h"

void RPI_check_drive_capability(u32 /*drive*/) {}

bool RPI_add_drive(u32 /*drive*/, u32 /*unit*/)
{
    return false;
}

void RPI_remove_drive(u32 /*drive*/, u32 /*unit*/) {}

void RPI_init() {}

// No request of an initialisation is ever sent, so none can complete.
void RPI_complete_request(physical_request& /*request*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

bool RPI_undergoing_in_drive(u32 /*drive*/)
{
    return false;
}

// Nothing has been initialised: every drive stands at the start of the unit's data area.
u64 RPI_find_least_drive_progress(u32 unit)
{
    return unit_in_use(unit) ? current_layout(static_cast<u8>(unit)).drive_offset : 0;
}

void RPI_halt(u32 /*unit*/) {}
void RPI_resume(u32 /*unit*/) {}
void RPI_start() {}
void RPI_complete_unit_in_bkgnd() {}

// A unit asked to be initialised this way stays as it is; surface analysis initialises its parity instead.
void RPI_handle_unit_request(u32 /*unit*/) {}
void RPI_delete_unit(u32 /*unit*/) {}
