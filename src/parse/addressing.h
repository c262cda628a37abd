// How commands name a physical device.
#pragma once

#include "resource/logical_request.h"

// The device that a BMIC command is for. Not checked.
u16 extract_drive_from_block(const logical_request& request);

// Not checked: an address without a device gives a number far beyond any.
u32 extract_drive_from_lun_address(const ciss_lun_address& address);
void set_lun_address(ciss_lun_address& address, u16 drive);
