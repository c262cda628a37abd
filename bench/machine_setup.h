// The machine of every row that runs one: the SATA board unless the row names the one with the cache adapter, seed 0 on
// fibers, and in-memory drives that answer at once.
#pragma once

#include "bench/workload.h"
#include "sim/machine/machine.h"
#include "sim/machine/management.h"

#include <optional>
#include <string>

namespace bench {

constexpr u32 DRIVES = 4;

sim::MachineOptions bench_machine_options(sim::Board board = sim::Board::Sata);
// Drives in bays 0 to count - 1, of no latency.
void insert_drives(sim::Machine& machine, u32 count, const sim::DiskOptions& options);

// The volume's address, once it is made and the mid-layer has found it; else nothing, and `why`.
std::optional<sim::ScsiAddress> make_volume(sim::Machine& machine, const sim::VolumeSpec& spec, std::string& why);
// On the board with the cache adapter: makes the volume, starts the machine again so that the cache is configured for
// it at this start, charges the capacitor and lets the firmware see it. The volume's address once SENSE CACHE says
// that the cache runs; else nothing, and `why`.
std::optional<sim::ScsiAddress> make_cached_volume(sim::Machine& machine, const sim::VolumeSpec& spec,
                                                   std::string& why);
// Has the controller write every dirty line of its cache to the drives, as the management tools' FLUSH CACHE does,
// and leaves the cache on. Empty, or what went wrong.
std::string flush_cache(sim::Machine& machine);
// Runs the workload, and says what went wrong: empty when nothing did.
std::string run(sim::Machine& machine, sim::ScsiAddress volume, const Workload& workload, u64& allocations);

} // namespace bench
