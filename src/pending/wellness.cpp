// Stand-in: a controller to which the host never writes its wellness records. The host's BIOS drive map stays unknown.
#include "bmic/wellness.h"

bios_drive_entry bios_drive_map[BIOS_DRIVE_ENTRIES];
bool bios_drive_map_valid;
