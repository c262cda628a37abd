// Stand-in: a controller without a watch on the wear of solid-state drives.
#include "bkgnd/drive_health.h"

void check_ssd_drive_usage(u32 /*drive*/) {}
