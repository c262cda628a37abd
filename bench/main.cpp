// qxbench: the cost of the module's I/O path on the simulated machine, set beside what the same host does without it.
//
// It takes Google Benchmark's options, and ends with the table of ratios; its exit status is 1 when a row is short.
#include "bench/figures.h"
#include "bench/rows.h"
#include "bench/yardsticks.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>

namespace {

std::atomic<u64> allocations{0};

// Keeps what each row reported for the table, and shows it as the console reporter does.
class Recorder : public benchmark::ConsoleReporter {
public:
    explicit Recorder(bench::Measured& measured) : measured_(measured) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.error_occurred) {
                measured_.errors[name] = run.error_message;
                continue;
            }
            if (run.run_type == Run::RT_Aggregate)
                continue;
            for (const auto& [counter, value] : run.counters) {
                if (counter == "items_per_second")
                    measured_.items_per_second[name] = value.value;
                else if (counter == "bytes_per_second")
                    measured_.bytes_per_second[name] = value.value;
                else if (counter == "heap_allocations")
                    measured_.heap_allocations[name] = value.value;
                else if (counter == "figure")
                    measured_.counters[name] = value.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    bench::Measured& measured_;
};

} // namespace

// Counts every request to the host heap, so that a row can show that its I/O path asks for none.
void* operator new(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}

u64 bench::heap_allocations()
{
    return allocations.load(std::memory_order_relaxed);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    // The machine's own rows first, so that the memory row measures a process that has not yet grown its heap.
    bench::register_machine_rows();
    bench::register_yardsticks();
    bench::register_volume_rows();
    bench::register_rebuild_rows();
    bench::Measured measured;
    Recorder recorder(measured);
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    return bench::print_table(measured, std::cout) ? 0 : 1;
}
