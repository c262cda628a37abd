// A PCI function with drive bays behind it: what a machine needs to know of its SATA or SAS adapter.
#pragma once

#include "sim/devices/disk.h"
#include "sim/devices/pci_function.h"

namespace sim {

class DiskAdapter : public PciFunction {
public:
    using PciFunction::PciFunction;

    virtual void attach(u32 bay, Disk& disk, bool at_power_up) = 0;
    virtual void detach(u32 bay) = 0;
};

} // namespace sim
