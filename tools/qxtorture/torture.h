// The torture run: one seed draws a whole story for a machine with one volume on it, with reads and writes at depth
// and, among them, the faults that the controller must survive. A shadow copy, kept apart from everything the module
// computes, says what every read may give back.
//
// What the oracle demands:
// - every acknowledged write is read back, and a block in flight at a power cut holds its old or its new data;
// - beyond the level's redundancy, an error and never wrong data;
// - every run of the machine comes back: no lockup, no hang, no command completed twice (the kernel reports these),
//   but for the lockup that an uncorrectable ECC error of the cache adapter's memory must bring, which leaves the
//   drives as a power cut would;
// - once the faults stop, the volume returns to OK, the raw copies and parity on the drives agree, and the unload
//   finds nothing left behind.
// It is loosened only where docs/guarantees.md says the controller does less: the write hole of a power cut, a
// two-way mirror's copies that a cut left apart, and drives that the operator accepts as they stand (ACCEPT_MEDIA).
#pragma once

#include "sim/kernel/scheduler.h"
#include "sim/machine/machine.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torture {

// The kinds of event a story may draw. Each can be left out, for a controller that lacks what it needs.
struct Kinds {
    bool pulls = true;
    bool insertions = true;
    bool unreadable_blocks = true;
    bool hung_commands = true;
    bool adapter_errors = true;
    bool configuration_changes = true;
    bool restarts = true;
    bool power_cuts = true;
    bool old_contents = true;      // drives come with what an earlier life left on them
    bool beyond_redundancy = true; // now and then a fault costs the volume one member too many
    bool early_cuts = true;        // a cut may come before the controller has saved that a pulled member failed
    bool rebuild = true;           // the controller rebuilds onto spares and replacements
    bool operator_commands = true; // it takes START_REBUILD, BYPASS_UNIT_STATE and ACCEPT_MEDIA
    bool repair = true;            // it writes back what it regenerates for an unreadable block
    bool scan = true;              // its surface scan mends parity that disagrees
    bool parity_init = false;      // faults wait for a new volume's redundancy to be made
    // On the board with the cache adapter: its capacitor charged, charging or pulled, ECC errors of its memory (now
    // and then an uncorrectable one, which locks the controller up), and its backup power armed or not at a cut.
    bool cache_adapter = true;
    // On the SAS boards: SAS drives beside the SATA drives, a SAS drive's command answered with a sense key, and the
    // adapter's IOC stopping in FAULT, which the controller must recover with no command lost and no drive failed.
    bool sas_adapter = true;
};

struct Options {
    // The board of every seed; without one, each seed draws its own (board_of).
    std::optional<sim::Board> board = sim::Board::Sata;
    sim::Backend backend = sim::Backend::Fibers;
    Kinds kinds;
    bool whole_logs = false; // a failure shows the whole kernel log and console, not their ends
};

struct SeedReport {
    u64 seed = 0;
    sim::Board board = sim::Board::Sata;
    bool passed = true;
    std::vector<std::string> story;    // one line an event
    std::string failure;               // what the oracle found, when it did not pass
    std::map<std::string, u64> faults; // injected, by kind
};

// The board that a seed plays on: the one the options fix, else one drawn from the seed alone, apart from its story,
// which on the plain SATA board is the same either way. One seed in three draws the board with the cache adapter.
sim::Board board_of(u64 seed, const Options& options);
// The board's name, as --board takes it.
const char* board_name(sim::Board board);
std::optional<sim::Board> board_named(const std::string& name);

// Plays the story of one seed on a machine of its own; the same seed plays the same story. A process holds one machine
// at a time, so one seed runs at a time.
SeedReport run_seed(u64 seed, const Options& options);
// The story to show a reader, one indented line an event.
std::string story_text(const SeedReport& report);

// The name of a kind of fault, as the summary counts it; the second list is only played on the boards with the cache
// adapter, the third on the SAS boards.
const std::vector<std::string>& fault_names();
const std::vector<std::string>& cache_adapter_fault_names();
// What the run forgives on that board, counted apart: the cuts that lost the cache's lines while the backup power was
// not ready, and the blocks written since the cache was last drained that it stopped owing for them.
const char* unready_cuts_name();
const char* forgiven_blocks_name();
const std::vector<std::string>& sas_adapter_fault_names();

} // namespace torture
