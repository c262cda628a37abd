// The identity of tape devices: three INQUIRY answers, kept from bring-up on, since a busy tape cannot be asked.
#pragma once

#include "resource/logical_request.h"
#include "resource/physical_request.h"

bool tape_drive_present(u32 device);
// Asks the device, and keeps the answers. The buffer is one that a device can reach, of at least 68 bytes.
void get_tape_drive_params(u32 device, physical_request& request, void* buffer);
void clear_tape_drive_params(u32 device);

// TAPE_INQ, which serves disks too.
command_result bmic_tape_special_inquiry(logical_request& request);
