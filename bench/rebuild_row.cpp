// How fast a RAID 5 volume gets its redundancy back: a member is pulled, the spare takes its place, and the row times
// the rebuild from its start to its end on the host's clock. The rate is the spare's share of the volume, in bytes,
// over that time. The whole volume is written first, so that no stretch is passed over as never written, and read
// back afterwards through the rebuilt volume, so that a rebuild that writes nothing or the wrong data fails the row.
// The row runs on each board: without the cache adapter, and with it.
#include "bench/machine_setup.h"
#include "bench/rows.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr u64 MIB_BLOCKS = (1 << 20) / 512;
// Of which each keeps its last 32 MiB for the configuration: 256 MiB of each member are the volume's.
constexpr u64 DRIVE = 288 * MIB_BLOCKS;
constexpr u32 SPARE_BAY = DRIVES;
constexpr u32 PULLED_BAY = 1;
constexpr u64 COMMAND = 256; // blocks of each command that fills or reads the volume
// The rebuild is watched at this step of firmware time: short, so that its start is seen at once.
constexpr sim::Duration STEP = 1ms;
constexpr sim::Duration LONGEST = 10min;

// The unit's state as the controller reports it.
std::optional<u8> volume_state(sim::Machine& machine)
{
    std::optional<u8> state;
    (void)machine.run([&] {
        sim::Management management(machine.kernel());
        if (const auto status = management.sense_unit_status(0))
            state = status->unit_status;
    });
    return state;
}

// Lets firmware time pass until the unit's state is `wanted`; false when it does not come within LONGEST. `before` is
// the host's time when the state was last seen to be another: the change came after it.
bool wait_for_state(sim::Machine& machine, u8 wanted, std::string& why, Clock::time_point& before)
{
    before = Clock::now();
    for (sim::Duration waited{}; waited < LONGEST; waited += STEP) {
        if (const sim::Outcome outcome = machine.wait(STEP); !outcome) {
            why = outcome.reason;
            return false;
        }
        const std::optional<u8> state = volume_state(machine);
        if (state == wanted)
            return true;
        before = Clock::now();
        if (state == VOLUME_FAILED) {
            why = "the volume failed";
            return false;
        }
    }
    why = "the volume did not reach state " + sim::volume_state_name(wanted);
    return false;
}

// One rebuild, timed; the target's bytes in `bytes`. Empty, or what went wrong.
std::string one_rebuild(sim::Board board, double& seconds, double& bytes)
{
    sim::Machine machine(bench_machine_options(board));
    insert_drives(machine, DRIVES + 1, {.blocks = DRIVE});
    if (const sim::Outcome on = machine.on(); !on)
        return "the machine did not start: " + on.reason;
    std::string why;
    sim::VolumeSpec spec{.unit = 0, .level = FT_RAID5, .spares = {SPARE_BAY}, .strip = 128};
    for (u8 drive = 0; drive < DRIVES; drive++)
        spec.members.push_back(drive);
    const std::optional<sim::ScsiAddress> volume = make_volume(machine, spec, why);
    if (!volume)
        return why;
    std::optional<config_buffer> config;
    (void)machine.run([&] { config = sim::Management(machine.kernel()).sense_config(0); });
    if (!config)
        return "the controller did not describe the volume";
    const u64 blocks = config->blocks_u64 / COMMAND * COMMAND;
    bytes = static_cast<double>(config->blocks_per_drive) * 512;

    Workload whole{.write = true,
                   .order = Order::Sequential,
                   .blocks = COMMAND,
                   .depth = 32,
                   .count = blocks / COMMAND,
                   .first = 0,
                   .span = blocks};
    u64 allocations = 0;
    if (const std::string failure = run(machine, *volume, whole, allocations); !failure.empty())
        return "writing the volume: " + failure;

    // A step of firmware time can hold much of the rebuild: it is timed from the last poll that had not yet seen it
    // begin, not from the first that saw it running.
    machine.pull(PULLED_BAY);
    Clock::time_point begun;
    if (!wait_for_state(machine, VOLUME_REBUILDING, why, begun))
        return "before the rebuild: " + why;
    Clock::time_point unused;
    if (!wait_for_state(machine, VOLUME_OK, why, unused))
        return "during the rebuild: " + why;
    seconds = std::chrono::duration<double>(Clock::now() - begun).count();

    whole.write = false;
    if (const std::string failure = run(machine, *volume, whole, allocations); !failure.empty())
        return "reading the rebuilt volume: " + failure;
    (void)machine.off();
    return {};
}

void rebuild_raid5(benchmark::State& state, sim::Board board)
{
    double bytes = 0;
    while (state.KeepRunning()) {
        double seconds = 0;
        double target = 0;
        if (const std::string failure = one_rebuild(board, seconds, target); !failure.empty())
            return state.SkipWithError(failure.c_str());
        state.SetIterationTime(seconds);
        bytes += target;
    }
    state.SetBytesProcessed(static_cast<s64>(bytes));
}

} // namespace

void register_rebuild_rows()
{
    for (const auto& [name, board] :
         {std::pair{"rebuild/raid5", sim::Board::Sata}, std::pair{"rebuild/raid5_engine", sim::Board::SataCache}}) {
        benchmark::RegisterBenchmark(name, rebuild_raid5, board)
            ->Iterations(2)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace bench
