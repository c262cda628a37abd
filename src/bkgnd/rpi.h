// Rapid parity initialisation.
#pragma once

#include "platform/types.h"

// Probes WRITE SAME and UNMAP, and sets the drive's `support_flags`.
void RPI_check_drive_capability(u32 drive);
