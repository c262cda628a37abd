// Serving the controller's interrupt, and telling the device manager of the drives that it finds.
#pragma once

#include "pal_ahci/records.h"

u32 PAL_AHCI_HwInterrupt(PALRoot& root, u8 queue);
// The same for a caller outside the section. With the legacy line, `status` counts, and interrupts are turned on again.
void AhciPalPortDpcComplete(AhciPalInfo& adapter, u32 status, u32 vector);

// The drive has left the port: it is reported gone and its commands fail as those of a removed device.
void HotRemoveDevice(PortInfo& port);

u32 PAL_AHCI_ScanDevice(PALRoot& root);
