// The way of a finished request from a back-end into the firmware.
#pragma once

#include "platform/types.h"

struct physical_request;

// Takes the request off the drive's counts, lets the drive go on, and retries or completes the request.
u32 PAL_HISR(physical_request& request);
