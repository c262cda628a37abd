// Stand-in: a controller without the striping and mirroring levels (RAID 0, 1, 1+0, the N-way mirror) and without
// direct-mapped units. A level's row has none of the operations by which the firmware maps, rebuilds or checks a unit;
// where a caller cannot do without one, the row has one that gives up. A unit's state is left as it was saved, since
// nothing here can judge its members, and no request of a unit reaches a drive.
#include "core/completion.h"
#include "parse/sense.h"
#include "raid/geometry.h"
#include "raid/raid_api.h"

namespace {

u8 state_as_saved(unit_config& layout, bool& /*changed*/)
{
    return layout.volume_state;
}

// Nothing can be computed from the other members.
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

void init_raid_0(raid_operations& row)
{
    row = level_not_served;
}

void init_raid_1(raid_operations& row)
{
    row = level_not_served;
}

// The host sees the unit as not configured, as it does one whose level has no mapper.
void direct_mapper(logical_request& request, unit_config& /*layout*/)
{
    refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_CONFIGURED);
    logical_request_complete(request);
}

// Without levels no unit has a data area, so every block lies outside one.
u64 map_physical_block_to_stripe_logical_block(u64 /*drive_block*/, const unit_config& /*layout*/)
{
    return ~u64{0};
}
