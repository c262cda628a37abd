// The PCI drivers' removal and shutdown entries. The cache adapter goes only together with the disk adapter.
#pragma once

#include "platform/pci.h"

struct ctlr_info;

void qxtav_remove_one(pci_dev* device);
void qxtav_shutdown(pci_dev* device);
void qxtav_cache_remove_one(pci_dev* device);
void qxtav_cache_shutdown(pci_dev* device);

// Stops the firmware and gives back all that the probe has obtained apart from the SCSI host, however far it came.
void release_controller(ctlr_info& h);
