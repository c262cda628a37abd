// Stand-in: a controller whose parity units neither judge their members, nor rebuild, nor scan their surface, nor
// compute single sectors anew. A unit's state is left as it was saved; a rebuild finds nothing to do,
// and every range or sector operation answers that it cannot.
#include "bkgnd/rebuild.h"
#include "cache/cache.h"
#include "raid/drive_copy.h"
#include "raid/parity.h"
#include "raid/raid51.h"
#include "resource/physical_request.h"
#include "wire/ris.h"

namespace {

constexpr u32 NOT_POSSIBLE = 4;

} // namespace

u8 unit_state_parity(unit_config& layout, bool& changed)
{
    changed = false;
    return layout.volume_state;
}

// Without a rebuild there is no record of the drives whose reads failed in one.
void rebuild_set_read_error(u8 /*drive*/) {}

void rebuild_init_parity(unit_config& /*layout*/)
{
    rp.drive_rebuilding = NO_REBUILD_DRIVE;
}

u32 rebuild_iteration_parity(unit_config& /*layout*/)
{
    return DRIVE_RANGE_NOT_POSSIBLE;
}

u32 surface_iteration_parity(u8 /*unit*/, u64 /*block*/, u32 /*count*/)
{
    return NOT_POSSIBLE;
}

// Without a write cache no dirty data explains a difference between two copies.
bool check_inconsistency_expected_due_to_new_dirt(u8 /*unit*/, u64 /*block*/, u32 /*count*/)
{
    return false;
}

u8 regen_sector_parity(u32 /*drive*/, u64 /*block*/, u8 /*parity_group*/, unit_config& /*layout*/,
                       physical_request* /*write_sequence*/)
{
    return NOT_POSSIBLE;
}

u8 regenerate_parity_sector_using_bow(u32 /*drive*/, u64 /*block*/, u8 /*parity_group*/, unit_config& /*layout*/,
                                      physical_request& /*write_sequence*/)
{
    return NOT_POSSIBLE;
}

void regen_parity_strip(physical_request& request)
{
    request.driver_status = REQUEST_FAILED;
}
