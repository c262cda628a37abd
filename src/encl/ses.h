// Enclosures that have an SES processor.
#pragma once

#include "encl/bay_change.h"
#include "platform/types.h"

enum sep_change : u8 {
    SEP_REMOVED = 1,
    SEP_ARRIVED = 2,
    SEP_FAILED = 3,
};

bool box_is_managed_by_ses(u32 box);
void ses_handle_sep_enclosure_hotplug(u32 device, sep_change change);

// Reads the processor's pages and makes an I/O module of it. 0 for success.
u32 ses_initialize(u8 box, u32 sep);
void ses_initial_check_status_page(u8 box);
// Takes the drive's carrier authentication from the status page, if its enclosure reports it.
void ses_check_authentication(u32 drive);
void ses_get_psoc_firmware_versions(u32 sep);

void ses_update_enclosure_drive_presentmap(u32 drive, bay_change change);

// The periodic poll of every SES box's status page.
void ses_check_status_page();
// Sets the box's drives-overheated mark from its drives' temperatures.
void enclosure_drive_overheated_check(u8 box);
// Switches the enclosure processor's debug page. Always 0.
u32 ses_debug_page(u8 box, u16 sep, bool on);
