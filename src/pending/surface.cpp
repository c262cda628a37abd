// Stand-in: a controller without surface analysis. There is no scan to start anew or to tell about writes.
#include "bkgnd/surface.h"

void surface_restart() {}

void surface_notify_write_occurred() {}

surface_analysis_record surface_analysis_state;
bool surface_analysis_needed;
bool surface_analysis_running;
u32 surface_analysis_countdown_timer;

// There is no unit to select and no stretch to check.
void surface_analysis() {}
