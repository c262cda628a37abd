// How long a machine takes to start and to sit idle, and how much memory it holds beside its drives' data.
#include "bench/machine_setup.h"
#include "bench/rows.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr u64 LARGE_DRIVE = u64{1} << 35; // blocks: 16 TiB, of which nearly nothing is ever touched

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The resident set of this process, in bytes.
double resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    u64 size = 0;
    u64 resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * 4096;
}

void report_figure(benchmark::State& state, double value)
{
    state.counters["figure"] = value;
}

// From the switch to a controller that has found its drives and answers.
void start(benchmark::State& state)
{
    double total = 0;
    while (state.KeepRunning()) {
        const Clock::time_point begun = Clock::now();
        sim::Machine machine(bench_machine_options());
        insert_drives(machine, DRIVES, sim::DiskOptions{});
        const sim::Outcome on = machine.on();
        const double took = seconds_since(begun);
        state.SetIterationTime(took);
        total += took;
        if (!on)
            return state.SkipWithError(("the machine did not start: " + on.reason).c_str());
        state.PauseTiming();
        (void)machine.off();
        state.ResumeTiming();
    }
    report_figure(state, total / static_cast<double>(state.iterations()));
}

// An hour of firmware time with nothing to do: the heartbeat, the background task and every timer.
void idle_hour(benchmark::State& state)
{
    sim::Machine machine(bench_machine_options());
    insert_drives(machine, DRIVES, sim::DiskOptions{});
    if (const sim::Outcome on = machine.on(); !on)
        return state.SkipWithError(("the machine did not start: " + on.reason).c_str());
    double total = 0;
    while (state.KeepRunning()) {
        const Clock::time_point begun = Clock::now();
        const sim::Outcome waited = machine.wait(1h);
        const double took = seconds_since(begun);
        state.SetIterationTime(took);
        total += took;
        if (!waited)
            return state.SkipWithError(("the hour did not pass: " + waited.reason).c_str());
    }
    report_figure(state, total / static_cast<double>(state.iterations()));
    (void)machine.off();
}

// What a running machine with four very large drives adds to the process, in MiB, after a minute of work.
void memory(benchmark::State& state)
{
    double added = 0;
    while (state.KeepRunning()) {
        const double before = resident_bytes();
        sim::Machine machine(bench_machine_options());
        insert_drives(machine, DRIVES, {.blocks = LARGE_DRIVE});
        if (const sim::Outcome on = machine.on(); !on)
            return state.SkipWithError(("the machine did not start: " + on.reason).c_str());
        if (const sim::Outcome waited = machine.wait(1min); !waited)
            return state.SkipWithError(("the minute did not pass: " + waited.reason).c_str());
        added = (resident_bytes() - before) / (1 << 20);
        (void)machine.off();
    }
    report_figure(state, added);
}

} // namespace

void register_machine_rows()
{
    benchmark::RegisterBenchmark("machine/memory", memory)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("machine/start", start)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("machine/idle_hour", idle_hour)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace bench
