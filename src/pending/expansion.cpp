// Stand-in: a controller without capacity expansion or migration between RAID levels. No unit is queued for it, no
// block is on the move, and every request is served by the layout that the unit has now.
#include "bkgnd/expansion.h"

#include "resource/logical_request.h"
#include "ris/ris.h"

void expand_abort(u8 /*unit*/, u8 /*reason*/) {}

unit_config& logical_request_to_logical_data(logical_request& request)
{
    return current_layout(request.unit);
}

// No request is ever marked for the old layout.
void expand_dequeue_req_for_old_cfg(logical_request& /*request*/) {}

expand_progress xp;
u8 expand_disable_code;
bool host_waiting_on_expanding_stripe;

void expand() {}
void finish_expand() {}

// Nothing is queued, so nothing waits for the cache, borrows its memory or left progress in it.
void expand_update_cache_status() {}
bool cache_ram_allocated_for_expand;
u32 expand_read_progress()
{
    return 1;
}

// No drive is known to take part in an expansion, so only a unit without members is fit for one.
bool valid_disk_expansion(u8 unit)
{
    return global_ris == nullptr || unit >= MAX_UNITS || current_layout(unit).physical_drive_count == 0;
}
