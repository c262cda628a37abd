#include "bench/machine_setup.h"

namespace bench {

sim::MachineOptions bench_machine_options(sim::Board board)
{
    return {.board = board, .backend = sim::Backend::Fibers, .seed = 0};
}

void insert_drives(sim::Machine& machine, u32 count, const sim::DiskOptions& options)
{
    for (u32 bay = 0; bay < count; bay++) {
        sim::Disk& drive = machine.insert(bay, "bench" + std::to_string(bay), options);
        drive.latency = {};
    }
}

std::optional<sim::ScsiAddress> make_volume(sim::Machine& machine, const sim::VolumeSpec& spec, std::string& why)
{
    std::optional<sim::ScsiAddress> found;
    const sim::Outcome made = machine.run([&] {
        sim::ScsiHost* host = machine.kernel().scsi().host();
        if (!host) {
            why = "the controller has no SCSI host";
            return;
        }
        sim::Management management(machine.kernel());
        if (!management.create(spec).ok()) {
            why = "the controller refused the volume";
            return;
        }
        // The host driver puts unit N at target 0, LUN N, and the controller's own LUN elsewhere.
        host->scan();
        const sim::ScsiAddress address{.channel = 0, .id = 0, .lun = spec.unit};
        if (host->device(address))
            found = address;
        else
            why = "the bus scan found no volume";
    });
    if (!made)
        why = made.reason;
    return found;
}

std::string run(sim::Machine& machine, sim::ScsiAddress volume, const Workload& workload, u64& allocations)
{
    WorkloadResult result;
    const sim::Outcome outcome = machine.run([&] {
        sim::ScsiHost* host = machine.kernel().scsi().host();
        result = run_workload(*host, volume, workload);
    });
    allocations = result.allocations;
    if (!outcome)
        return outcome.reason;
    if (result.failed != 0)
        return std::to_string(result.failed) + " commands failed, the first with result " +
               std::to_string(result.first_result);
    if (result.wrong_data != 0)
        return std::to_string(result.wrong_data) + " reads returned other blocks";
    return {};
}

} // namespace bench
