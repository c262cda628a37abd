// Stand-in: a controller without surface analysis. There is no scan to start anew; a write still ends each unit's wait
// for its first write, so that the write path saves the configuration for that write and not for every one after it.
#include "bkgnd/surface.h"

#include "ris/ris.h"
#include "wire/ris.h"

void surface_restart() {}

void surface_notify_write_occurred()
{
    if (global_ris == nullptr)
        return;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        unit_config& layout = current_layout(unit);
        if (layout.waiting_first_write != 0 && layout.volume_state != VOLUME_FAILED &&
            (layout.cv_ctl & CV_WRITE_PROTECTED) == 0)
            layout.waiting_first_write = 0;
    }
}

surface_analysis_record surface_analysis_state;
bool surface_analysis_needed;
bool surface_analysis_running;
u32 surface_analysis_countdown_timer;

// There is no unit to select and no stretch to check.
void surface_analysis() {}

// The request for a new pass is kept in the unit's record all the same, for a controller that scans.
void surface_reinitialize(unit_config& layout)
{
    layout.cv_ctl |= CV_REINITIALIZE;
    layout.surface_flags &= static_cast<u8>(~SURFACE_INIT_COMPLETE);
    layout.surface_block = layout.drive_offset;
}
