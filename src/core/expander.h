// Reads an expander's parameters over SMP into the device table.
#pragma once

#include "platform/types.h"

// An index above 29 is every expander. Only tasks may call it.
void PAL_CO_GetExpanderParams(u32 device);
