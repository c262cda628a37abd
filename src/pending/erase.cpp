// Stand-in: a controller without the overwrite erase of drives and units. Nothing is ever queued, written or to be
// aborted; the only erase work there is, is that of a drive that sanitizes itself.
#include "bkgnd/erase.h"

#include "bkgnd/sanitize.h"

erase_progress ep_p[MAX_DRIVES];
u8 erase_needed;

bool erase_pending(u32 /*unit*/)
{
    return false;
}

bool erase_is_overwriting(u32 /*drive*/)
{
    return false;
}

u8 is_erase_needed()
{
    return erase_needed;
}

void erase_abort(u8 /*unit*/, u32 /*drive*/, u8 /*reason*/) {}

void erase_restart() {}

void erase()
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        erase_sanitize_step(drive);
    erase_update_sanitize_needed();
}
