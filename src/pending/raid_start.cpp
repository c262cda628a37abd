// Stand-in: a controller without RAID levels. Its table of level operations stays as it was built.
#include "raid/raid_api.h"

void init_raid() {}
