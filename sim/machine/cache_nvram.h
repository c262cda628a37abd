// The cache adapter's EEPROMs as a technician with a programmer sets them up, between boots or while the controller
// runs: the tables that the boot loader and the firmware read from them.
#pragma once

#include "sim/devices/cache_adapter.h"

namespace sim {

// Writes the MPI table, with the control bit that opens the adapter's memory and registers to the console, as the
// first table of the bootstrap NVRAM's chain, over whatever table began there.
void allow_console_access(CacheModule& module);

} // namespace sim
