// Stand-in: a controller without enclosure processors to talk to. No box is managed through SES, so its boxes are
// set up as unmanaged, and no page is ever read or written.
#include "encl/ses.h"

#include "resource/request_status.h"

bool box_is_managed_by_ses(u32 /*box*/)
{
    return false;
}

void ses_handle_sep_enclosure_hotplug(u32 /*device*/, sep_change /*change*/) {}

// The processor is not started.
u32 ses_initialize(u8 /*box*/, u32 /*sep*/)
{
    return REQUEST_FAILED;
}

void ses_initial_check_status_page(u8 /*box*/) {}

void ses_check_authentication(u32 /*drive*/) {}

void ses_update_enclosure_drive_presentmap(u32 /*drive*/, bay_change /*change*/) {}

void ses_check_status_page() {}
void enclosure_drive_overheated_check(u8 /*box*/) {}

u32 ses_debug_page(u8 /*box*/, u16 /*sep*/, bool /*on*/)
{
    return 0;
}

void ses_get_psoc_firmware_versions(u32 /*sep*/) {}
