// The back-end for the chipset's SATA controller. The firmware reaches it only through the adapter object's slots.
#pragma once

#include "pal/root.h"

// Fills the slots and brings the controller up. PAL_OK or PAL_FAILED.
u32 PALInit_AHCI(PALRoot& root);
