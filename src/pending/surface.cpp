// Stand-in: a controller without surface analysis. There is no scan to start anew or to tell about writes.
#include "bkgnd/surface.h"

void surface_restart() {}

void surface_notify_write_occurred() {}
