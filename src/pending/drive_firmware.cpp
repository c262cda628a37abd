// Stand-in: a controller without deferred drive firmware updates. It finds none waiting on its drives.
#include "bkgnd/drivefw.h"

void ddff_scan_drives() {}
