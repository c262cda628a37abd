// Erasing and sanitizing drives and units.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// Whether an erase of the unit, or for ALL_UNITS of any, is queued or running.
bool erase_pending(u32 unit);
// Whether an erase is writing its pattern to the drive now.
bool erase_is_overwriting(u32 drive);

// Finds out whether the drive can sanitize itself. It fails, as an internal command does, when the drive is not ready.
u8 erase_sense_sanitize_support_SAS(physical_request& request, logical_request& logical, void* buffer, u32 drive);
