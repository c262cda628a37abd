/*
 * Builds the simulated machine's drives and volumes for the benchmark rows and runs commands and
 * workloads on it. Work that needs the machine's kernel is passed to machine.run as a lambda,
 * which hands its result back through captured locals. Failures therefore come from two places,
 * the run itself and the work inside it, and the functions that report a reason check both. A
 * volume is made first, and the address that comes back is what run takes.
 */
#include "bench/machine_setup.h"

#include "wire/cache_status.h"

#include <chrono>
#include <cstring>

namespace bench {

sim::MachineOptions bench_machine_options(sim::Board board)
{
    // The engine answers at once, as the drives do.
    return {.board = board, .backend = sim::Backend::Fibers, .seed = 0, .cache_engine_pace = sim::DmaEngine::AT_ONCE};
}

void insert_drives(sim::Machine& machine, u32 count, const sim::DiskOptions& options)
{
    for (u32 bay = 0; bay < count; bay++) {
        sim::Disk& drive = machine.insert(bay, "bench" + std::to_string(bay), options);
        // Cleared on the inserted drive, so it holds whatever options the row passed.
        drive.latency = {};
    }
}

std::optional<sim::ScsiAddress> make_volume(sim::Machine& machine, const sim::VolumeSpec& spec, std::string& why)
{
    std::optional<sim::ScsiAddress> found;
    // A return inside the lambda ends only the lambda: found stays empty, and why already holds
    // the reason.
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
    // When the run itself fails, its reason replaces any that the lambda left.
    if (!made)
        why = made.reason;
    return found;
}

namespace {

// The cache's state in the low bits of SENSE CACHE's status word: 1 while it runs.
constexpr u32 CACHE_STATE_MASK = 0x7;
constexpr u32 CACHE_RUNNING = 1;
// Longer than the firmware's period between two looks at its backup power.
constexpr sim::Duration BACKUP_POWER_NOTICED = std::chrono::seconds(30);

// SENSE CACHE's status word, or nothing when the command failed.
std::optional<u32> cache_status(sim::Machine& machine)
{
    std::optional<u32> status;
    (void)machine.run([&] {
        const sim::BmicAnswer answer =
            sim::Management(machine.kernel()).bmic_read(0, BMIC_SENSE_CACHE, sizeof(cache_status_reply));
        // The size is checked before the copy, since a shorter answer would make memcpy read past
        // its end; a longer one is accepted and its tail ignored.
        if (!answer.ok() || answer.passthru.data.size() < sizeof(cache_status_reply))
            return;
        cache_status_reply reply{};
        std::memcpy(&reply, answer.passthru.data.data(), sizeof(reply));
        status = reply.status.get();
    });
    // Also empty when the run itself failed, because the lambda then never set it.
    return status;
}

} // namespace

std::optional<sim::ScsiAddress> make_cached_volume(sim::Machine& machine, const sim::VolumeSpec& spec, std::string& why)
{
    // Only success matters here; the address is looked up again after the restart below.
    if (!make_volume(machine, spec, why))
        return std::nullopt;
    if (const sim::Outcome off = machine.off(); !off) {
        why = "the machine did not go off: " + off.reason;
        return std::nullopt;
    }
    if (const sim::Outcome on = machine.on(); !on) {
        why = "the machine did not start again: " + on.reason;
        return std::nullopt;
    }
    machine.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    // The capacitor's new state takes effect only once the firmware looks at it, so the status
    // must not be read before this wait.
    if (const sim::Outcome waited = machine.wait(BACKUP_POWER_NOTICED); !waited) {
        why = "waiting for the cache: " + waited.reason;
        return std::nullopt;
    }
    const std::optional<u32> status = cache_status(machine);
    if (!status) {
        why = "SENSE CACHE failed";
        return std::nullopt;
    }
    // The other bits of the word are ignored: 0x11 & 0x7 is 1 and passes, while 0x12 & 0x7 is 2
    // and is refused with the whole word in the message.
    if ((*status & CACHE_STATE_MASK) != CACHE_RUNNING) {
        why = "the cache does not run: its status is " + std::to_string(*status);
        return std::nullopt;
    }
    const sim::ScsiAddress address{.channel = 0, .id = 0, .lun = spec.unit};
    bool found = false;
    (void)machine.run([&] {
        sim::ScsiHost* host = machine.kernel().scsi().host();
        // No scan is requested, unlike in make_volume: the volume must already be on the bus from
        // the start itself.
        found = host && host->device(address);
    });
    if (!found) {
        why = "the volume is not on the bus after the restart";
        return std::nullopt;
    }
    return address;
}

std::string flush_cache(sim::Machine& machine)
{
    const flush_cache_request request{.disable_flag = 0, .system_power_action = POWER_ACTION_NONE};
    bool flushed = false;
    const sim::Outcome outcome = machine.run([&] {
        flushed = sim::Management(machine.kernel())
                      .bmic_write(0, BMIC_FLUSH_CACHE, {reinterpret_cast<const u8*>(&request), sizeof(request)})
                      .ok();
    });
    if (!outcome)
        return outcome.reason;
    // Reached only when the run completed, so a false flag here means that the command itself was
    // refused or failed.
    return flushed ? std::string{} : "FLUSH CACHE failed";
}

// The volume should come from make_volume or make_cached_volume, which have already found a SCSI
// host on this machine.
std::string run(sim::Machine& machine, sim::ScsiAddress volume, const Workload& workload, u64& allocations)
{
    WorkloadResult result;
    const sim::Outcome outcome = machine.run([&] {
        sim::ScsiHost* host = machine.kernel().scsi().host();
        result = run_workload(*host, volume, workload);
    });
    // Set before the checks, so the caller's count is overwritten on failure too.
    allocations = result.allocations;
    if (!outcome)
        return outcome.reason;
    // One reason is reported, in order of severity: 3 failed commands hide any count of wrong
    // blocks.
    if (result.failed != 0)
        return std::to_string(result.failed) + " commands failed, the first with result " +
               std::to_string(result.first_result);
    if (result.wrong_data != 0)
        return std::to_string(result.wrong_data) + " reads returned other blocks";
    return {};
}

} // namespace bench
