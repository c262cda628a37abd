#include "bench/machine_setup.h"

namespace bench {

sim::MachineOptions bench_machine_options()
{
    return {.backend = sim::Backend::Fibers, .seed = 0};
}

void insert_drives(sim::Machine& machine, u32 count, const sim::DiskOptions& options)
{
    for (u32 bay = 0; bay < count; bay++) {
        sim::Disk& drive = machine.insert(bay, "bench" + std::to_string(bay), options);
        drive.latency = {};
    }
}

} // namespace bench
