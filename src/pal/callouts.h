// What the physical adapter layer asks of the product around it. Start-up defines these.
#pragma once

#include "pal/root.h"

// Chooses the back-end by the board, and notes its kind in the adapter object.
pal_backend_init get_pal_init(u8 adapter);

// Takes the device table and sets the adapter mode. Answers the number of queues asked for.
u32 PAL_CO_Init(PALRoot& root);
void* PAL_CO_GetMemBARVirtAddr(u8 adapter, u32 bar);
u32 PAL_CO_GetOCSDControlInfo(void* destination);
// Fills the device manager's connector tables.
void PAL_CO_BoardConnPortInit();
void PAL_CO_AdapterPHYInit();
void dump_sas_phy_registers();
