// Stand-in: a controller whose mirrors cannot recover. It judges no member, so a unit's state stays as it was saved; it
// regenerates nothing from another copy, never starts a rebuild, and cannot scan the copies against each other.
#include "bkgnd/rebuild.h"
#include "raid/mirror.h"
#include "raid/parity.h"
#include "resource/physical_request.h"
#include "wire/ris.h"

namespace {

constexpr u8 NO_REGENERATION = 4;

} // namespace

u8 unit_state_raid1(unit_config& layout, bool& changed)
{
    changed = false;
    return layout.volume_state;
}

void regen_request_raid1(physical_request& request, u8 /*unit*/, unit_config& /*layout*/,
                         bool& /*write_failed_on_member*/)
{
    request.driver_status = REQUEST_FAILED;
}

u8 regen_sector_raid1(u32 /*drive*/, u64 /*block*/, u8 /*parity_group*/, unit_config& /*layout*/,
                      physical_request* /*write_sequence*/)
{
    return NO_REGENERATION;
}

void rebuild_init_raid1(unit_config& /*layout*/)
{
    rp.drive_rebuilding = NO_REBUILD_DRIVE;
}

u32 rebuild_iteration_raid1(unit_config& /*layout*/)
{
    return RANGE_NOT_POSSIBLE;
}

u32 surface_iteration_raid1(u8 /*unit*/, u64 /*block*/, u32 /*count*/)
{
    return NO_REGENERATION;
}
