// Stand-in: a controller without erase or sanitize. Nothing is ever queued, running or to be aborted. At the
// bring-up of a SAS drive only the readiness check of the sanitize probe remains: whether the drive answers TEST UNIT
// READY, given the same second chance.
#include "bkgnd/erase.h"

#include "core/internal_command.h"
#include "core/sense_info.h"
#include "os/clock.h"

namespace {

constexpr u32 RETRY_DELAY_TICKS = 12;

// A drive that times out, or that reports a fault of its own, is not to be asked again.
bool not_worth_retrying(const physical_request& request)
{
    return request.iop_error == IOP_COMMAND_TIMEOUT ||
           (request.iop_error == IOP_DEVICE_STATUS && get_sense_info(request).key == SENSE_HARDWARE_ERROR);
}

} // namespace

bool erase_pending(u32 /*unit*/)
{
    return false;
}

bool erase_is_overwriting(u32 /*drive*/)
{
    return false;
}

u8 erase_sense_sanitize_support_SAS(physical_request& request, logical_request& /*logical*/, void* /*buffer*/,
                                    u32 drive)
{
    if (request_succeeded(test_unit_ready(drive, request)))
        return REQUEST_RECOVERED;
    if (request.iop_error == IOP_COMMAND_TIMEOUT)
        return REQUEST_FAILED;
    OS_sleep(RETRY_DELAY_TICKS);
    if (request_succeeded(test_unit_ready(drive, request)))
        return REQUEST_RECOVERED;
    if (not_worth_retrying(request))
        return REQUEST_FAILED;
    OS_sleep(RETRY_DELAY_TICKS);
    return REQUEST_RECOVERED;
}

u8 is_erase_needed()
{
    return 0;
}

void erase_abort(u8 /*unit*/, u32 /*drive*/, u8 /*reason*/) {}

void erase_set_fail_sanitize_drive(u32 /*drive*/) {}

void erase_restart() {}

// The controller starts no sanitize, so it takes no drive's answer for one of its own.
bool erase_kcq_sanitize_in_progress(u8 /*key*/, u8 /*asc*/, u8 /*ascq*/)
{
    return false;
}

void erase() {}

// No drive is ever sanitized, so there is nothing to forget.
void erase_clear_sanitize_params(u32 /*drive*/) {}
