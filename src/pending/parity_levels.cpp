// Stand-in: a controller without the parity levels (RAID 4, 5 and 5+1). Their rows have none of the operations by
// which the firmware maps, rebuilds or checks a unit, except those a caller cannot do without, which give up. A unit's
// state is left as it was saved, and no request of a unit reaches a drive.
#include "raid/raid_api.h"
#include "resource/physical_request.h"

namespace {

u8 state_as_saved(unit_config& layout, bool& /*changed*/)
{
    return layout.volume_state;
}

void cannot_regenerate(physical_request& request, u8 /*unit*/, unit_config& /*layout*/,
                       bool& /*write_failed_on_member*/)
{
    request.driver_status = REQUEST_FAILED;
}

constexpr raid_operations level_not_served = {
    .unit_state = state_as_saved,
    .regen_logical_request = cannot_regenerate,
};

} // namespace

void init_raid_4(raid_operations& row)
{
    row = level_not_served;
}

void init_raid_5(raid_operations& row)
{
    row = level_not_served;
}

void init_raid_51(raid_operations& row)
{
    row = level_not_served;
}
