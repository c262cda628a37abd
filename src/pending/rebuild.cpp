// Stand-in: a controller without rebuild. No drive is ever being rebuilt, and no rebuild is asked for or running.
#include "bkgnd/rebuild.h"

bool rebuild_running;
rebuild_progress rp;
bool rebuild_needed;
unit_config* rp_logical;

bool drive_being_rebuilt(u32 /*drive*/)
{
    return false;
}

// Nothing of a drive that waits for its rebuild has been rebuilt, so no read of it may be sent.
bool reading_from_rebuilt_blocks(const physical_request& /*request*/, u32 /*drive*/)
{
    return true;
}

bool rebuildable_replacement(u32 /*drive*/)
{
    return false;
}

// Without a rebuild there is no record of the drives whose reads failed in one.
void rebuild_set_read_error(u8 /*drive*/) {}

u32 rebuild_units_remaining;
u32 background_stripe_lock_unit = NO_BACKGROUND_UNIT;

void rebuild_restart() {}

// The scan that rebuild_needed asks for finds no unit to rebuild, and ends at once.
void rebuild()
{
    rebuild_needed = false;
    rebuild_units_remaining = 0;
}
