// Stand-in: a controller whose parity units cannot compute single sectors anew, and whose write cache holds no dirty
// data that could explain an inconsistency. Every sector operation answers that it cannot.
#include "cache/cache.h"
#include "raid/parity.h"
#include "raid/raid51.h"
#include "resource/physical_request.h"
#include "wire/ris.h"

namespace {

constexpr u32 NOT_POSSIBLE = 4;

} // namespace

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
