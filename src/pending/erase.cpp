// Stand-in: a controller without the overwrite erase of drives and units. It starts no overwrite and writes no pattern;
// a unit's erase word and a drive's queued or running overwrite that a configuration records stay as they are, and the
// drive stays in service. The only erase work there is, is that of a drive that sanitizes itself.
#include "bkgnd/erase.h"

#include "bkgnd/sanitize.h"
#include "ris/ris.h"

namespace {

// While erase work goes on, its progress is saved with the configuration no more often than this.
constexpr u32 PROGRESS_SAVE_INTERVAL = 60'000; // ticks: ten minutes

} // namespace

bool erase_pending(u32 /*unit*/)
{
    return false;
}

bool erase_is_overwriting(u32 /*drive*/)
{
    return false;
}

void erase_restart_units() {}

void erase_resume_drive(u32 /*drive*/) {}

void erase_abort_unit(u8 /*unit*/, u8 /*reason*/) {}

void erase()
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        erase_sanitize_step(drive);
    erase_update_sanitize_needed();
    if (is_erase_needed() == 0 || saved_longer_ago_than(PROGRESS_SAVE_INTERVAL))
        save_ris();
}
