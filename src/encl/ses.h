// Enclosures that have an SES processor.
#pragma once

#include "platform/types.h"

enum sep_change : u8 {
    SEP_REMOVED = 1,
    SEP_ARRIVED = 2,
    SEP_FAILED = 3,
};

bool box_is_managed_by_ses(u32 box);
void ses_handle_sep_enclosure_hotplug(u32 device, sep_change change);
