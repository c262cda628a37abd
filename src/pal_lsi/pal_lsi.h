// The back-end for the SAS adapter's message interface. The firmware reaches it only through the adapter object's
// slots.
#pragma once

#include "pal/root.h"

// Fills the slots and brings the adapter up. PAL_OK or PAL_FAILED.
u32 PALInit(PALRoot& root);
