// The machine of every row that runs one: the SATA board, seed 0 on fibers, and in-memory drives that answer at once.
#pragma once

#include "sim/machine/machine.h"

namespace bench {

constexpr u32 DRIVES = 4;

sim::MachineOptions bench_machine_options();
// Drives in bays 0 to count - 1, of no latency.
void insert_drives(sim::Machine& machine, u32 count, const sim::DiskOptions& options);

} // namespace bench
