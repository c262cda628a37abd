// Stand-in: a controller without parity. It checks no strip for zeros and computes no parity anew.
#include "raid/parity.h"

#include "log/lockup.h"
#include "resource/physical_request.h"

// Only a parity level starts a zero check, so none can end.
void complete_zero_check(physical_request& /*request*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

void regen_parity_strip(physical_request& request)
{
    request.driver_status = REQUEST_FAILED;
}
