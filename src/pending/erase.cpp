// Stand-in: a controller without the overwrite erase of drives and units. Nothing is ever queued, written or to be
// aborted; the only erase work there is, is that of a drive that sanitizes itself.
#include "bkgnd/erase.h"

#include "bkgnd/sanitize.h"
#include "os/clock.h"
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
    const u32 now = OS_time_get();
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        erase_sanitize_step(drive);
    erase_update_sanitize_needed();
    if (is_erase_needed() != 0 && last_save_ris_time != 0 && now - last_save_ris_time <= PROGRESS_SAVE_INTERVAL)
        return;
    save_ris();
}
