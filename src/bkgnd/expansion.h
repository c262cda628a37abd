// Capacity expansion and the migration between RAID levels.
#pragma once

#include "platform/types.h"

// Takes the unit out of the queue. The reason is an expand_abort_code.
void expand_abort(u8 unit, u8 reason);
