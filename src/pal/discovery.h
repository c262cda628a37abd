// Having the back-ends report their devices, and choosing among a device's paths.
#pragma once

#include "platform/types.h"

// From a task, after PAL_MGR_Init. Answers PAL_OK or PAL_FAILED.
u32 PAL_API_ScanDevices();
void PAL_API_DisableDiscovery(u8 adapter);

// Whether some enclosure is cabled through both of its domains.
bool PAL_API_IsDualDomain();

// After every change of a device's paths. Devices with several take turns, which spreads them over the paths.
void PAL_API_SetDeviceActivePath(u32 position);
