// The table through which the rest of the firmware reaches each RAID level.
#include "raid/raid_api.h"

raid_operations raid_api[FT_MODE_COUNT];

namespace {

// RAID 6 has no operations: no unit may be of that level, so its row stays empty.
raid_operations raid_6_api;

} // namespace

void init_raid_6(raid_operations& row)
{
    row = raid_6_api;
}

void init_raid()
{
    init_raid_0(raid_api[FT_RAID0]);
    init_raid_4(raid_api[FT_RAID4]);
    init_raid_1(raid_api[FT_RAID1]);
    init_raid_5(raid_api[FT_RAID5]);
    init_raid_51(raid_api[FT_RAID51]);
    init_raid_6(raid_api[FT_RAID6]);
    init_raid_1(raid_api[FT_N_WAY_MIRROR]);
}
