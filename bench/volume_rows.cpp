// Reads and writes through a volume on four drives: the mid-layer, the host driver, the firmware, the AHCI registers,
// the drive models, the interrupt and the completion, all on one host thread under seed 0. A row whose name ends in
// _null runs on drives that move no data, and so shows what the software costs apart from the copies; one whose name
// ends in _engine runs on the board with the cache adapter, and one whose name ends in _cached on that board with the
// volume's write-back cache running.
// Each row runs a second time on the SAS board, with SAS drives behind the SAS adapter, under its own name with /sas
// after it.
#include "bench/machine_setup.h"
#include "bench/rows.h"
#include "bench/workload.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace bench {
namespace {

constexpr u64 MIB_BLOCKS = (1 << 20) / 512;
constexpr u64 PASS_BLOCKS = 256 * MIB_BLOCKS; // moved by each pass, and the region that the commands stay within
constexpr u64 FILL_COMMAND = 256;             // blocks of each command that writes the region before a read row

struct VolumeRow {
    const char* name;
    fault_tolerance level;
    u16 strip; // blocks
    u64 drive_blocks;
    u64 region; // first block of the region
    Workload workload;
    // The region is written before the passes: reads find their blocks' numbers, and writes meet drive images whose
    // memory the host has already handed out.
    bool filled;
    bool null_drives = false;
    sim::Board board = sim::Board::Sata;
    // The write-back cache runs for the volume. A read row of it reads the region once before the passes, so that its
    // blocks are in the cache, and afterwards shows that its reads are answered without the drives.
    bool cached = false;
};

// A drive of 512 MiB holds the region on every level; one of 2^31 blocks puts RAID 0 on four above 2^32.
constexpr u64 DRIVE = 1024 * MIB_BLOCKS;
constexpr u64 LARGE_DRIVE = u64{1} << 31;

const std::vector<VolumeRow> ROWS = {
    {"read_4k/raid0", FT_RAID0, 128, DRIVE, 0, {.blocks = 8, .depth = 32}, true},
    {"read_4k/raid1", FT_RAID1, 128, DRIVE, 0, {.blocks = 8, .depth = 32}, true},
    {"read_4k/raid5", FT_RAID5, 128, DRIVE, 0, {.blocks = 8, .depth = 32}, true},
    {"write_4k/raid5", FT_RAID5, 128, DRIVE, 0, {.write = true, .blocks = 8, .depth = 32}, true},
    {"read_128k/raid0", FT_RAID0, 128, DRIVE, 0, {.order = Order::Sequential, .blocks = 256, .depth = 32}, true},
    {"write_stripe/raid5",
     FT_RAID5,
     64,
     DRIVE,
     0,
     {.write = true, .order = Order::Sequential, .blocks = 3 * 64, .depth = 32},
     true},
    {"write_stripe/raid5_engine",
     FT_RAID5,
     64,
     DRIVE,
     0,
     {.write = true, .order = Order::Sequential, .blocks = 3 * 64, .depth = 32},
     true,
     false,
     sim::Board::SataCache},
    {"write_4k/raid5_cached",
     FT_RAID5,
     128,
     DRIVE,
     0,
     {.write = true, .blocks = 8, .depth = 32},
     true,
     false,
     sim::Board::SataCache,
     true},
    {"read_4k/raid5_cached",
     FT_RAID5,
     128,
     DRIVE,
     0,
     {.blocks = 8, .depth = 32},
     true,
     false,
     sim::Board::SataCache,
     true},
    {"write_stripe/raid5_cached",
     FT_RAID5,
     64,
     DRIVE,
     0,
     {.write = true, .order = Order::Sequential, .blocks = 3 * 64, .depth = 32},
     true,
     false,
     sim::Board::SataCache,
     true},
    {"read_4k/deep", FT_RAID0, 128, DRIVE, 0, {.blocks = 8, .depth = 242}, true},
    {"read_4k/large", FT_RAID0, 128, LARGE_DRIVE, (u64{1} << 32) + 12345 * 128, {.blocks = 8, .depth = 32}, true},
    {"read_4k/raid0_null", FT_RAID0, 128, DRIVE, 0, {.blocks = 8, .depth = 32, .checks_data = false}, false, true},
    {"read_4k/raid5_null", FT_RAID5, 128, DRIVE, 0, {.blocks = 8, .depth = 32, .checks_data = false}, false, true},
    {"write_4k/raid5_null", FT_RAID5, 128, DRIVE, 0, {.write = true, .blocks = 8, .depth = 32}, false, true},
};

// Reads of the row's region with every drive tracing what it is sent: empty when no read reached a drive, else what
// went wrong.
std::string check_reads_are_hits(sim::Machine& machine, sim::ScsiAddress volume, Workload workload)
{
    constexpr u64 CHECKED_COMMANDS = 4096;
    workload.count = CHECKED_COMMANDS;
    for (u32 bay = 0; bay < DRIVES; bay++) {
        machine.disk_in(bay)->trace.clear();
        machine.disk_in(bay)->tracing = true;
    }
    u64 allocations = 0;
    const std::string failure = run(machine, volume, workload, allocations);
    u64 drive_reads = 0;
    for (u32 bay = 0; bay < DRIVES; bay++) {
        sim::Disk& drive = *machine.disk_in(bay);
        drive.tracing = false;
        drive_reads += std::ranges::count(drive.trace, sim::DiskOperation::Read, &sim::DiskCommand::operation);
    }
    if (!failure.empty())
        return "checking for hits: " + failure;
    if (drive_reads != 0)
        return std::to_string(drive_reads) + " drive reads for " + std::to_string(CHECKED_COMMANDS) +
               " host reads that the cache should have answered";
    return {};
}

void volume_row(benchmark::State& state, const VolumeRow& row)
{
    sim::Machine machine(bench_machine_options(row.board));
    const sim::DiskInterface interface =
        sim::has_sas_adapter(row.board) ? sim::DiskInterface::Sas : sim::DiskInterface::Sata;
    insert_drives(machine, DRIVES,
                  {.blocks = row.drive_blocks, .interface = interface, .moves_no_data = row.null_drives});
    if (const sim::Outcome on = machine.on(); !on)
        return state.SkipWithError(("the machine did not start: " + on.reason).c_str());
    std::string why;
    sim::VolumeSpec spec{.unit = 0, .level = row.level, .strip = row.strip};
    for (u8 drive = 0; drive < DRIVES; drive++)
        spec.members.push_back(drive);
    const std::optional<sim::ScsiAddress> volume =
        row.cached ? make_cached_volume(machine, spec, why) : make_volume(machine, spec, why);
    if (!volume)
        return state.SkipWithError(why.c_str());

    u64 allocations = 0;
    if (row.filled) {
        const Workload fill{.write = true,
                            .order = Order::Sequential,
                            .blocks = FILL_COMMAND,
                            .depth = 32,
                            .count = PASS_BLOCKS / FILL_COMMAND,
                            .first = row.region,
                            .span = PASS_BLOCKS};
        if (const std::string failure = run(machine, *volume, fill, allocations); !failure.empty())
            return state.SkipWithError(("writing the region: " + failure).c_str());
    }
    Workload workload = row.workload;
    workload.first = row.region;
    workload.span = PASS_BLOCKS / workload.blocks * workload.blocks;
    workload.count = PASS_BLOCKS / workload.blocks;
    const bool hits = row.cached && !workload.write;
    if (hits) {
        if (const std::string failure = run(machine, *volume, workload, allocations); !failure.empty())
            return state.SkipWithError(("reading the region into the cache: " + failure).c_str());
    }
    // The passes begin on a clean cache, as the other rows begin on drives that hold the region.
    if (row.cached) {
        if (const std::string failure = flush_cache(machine); !failure.empty())
            return state.SkipWithError(("flushing the cache: " + failure).c_str());
    }
    u64 most_allocations = 0;
    while (state.KeepRunning()) {
        if (const std::string failure = run(machine, *volume, workload, allocations); !failure.empty())
            return state.SkipWithError(failure.c_str());
        most_allocations = std::max(most_allocations, allocations);
    }
    if (hits) {
        if (const std::string failure = check_reads_are_hits(machine, *volume, workload); !failure.empty())
            return state.SkipWithError(failure.c_str());
    }
    const auto passes = static_cast<s64>(state.iterations());
    state.SetItemsProcessed(passes * static_cast<s64>(workload.count));
    state.SetBytesProcessed(passes * static_cast<s64>(workload.count * workload.blocks * 512));
    state.counters["heap_allocations"] = static_cast<double>(most_allocations);
    (void)machine.off();
}

} // namespace

void register_volume_rows()
{
    for (const bool on_sas : {false, true}) {
        for (VolumeRow row : ROWS) {
            std::string name = row.name;
            if (on_sas) {
                name += "/sas";
                row.board = sim::has_cache_adapter(row.board) ? sim::Board::SasCache : sim::Board::Sas;
            }
            benchmark::RegisterBenchmark(name.c_str(), volume_row, row)
                ->Iterations(2)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace bench
