// One qxrun session: a machine, and the commands that a person or a script gives it, one line each.
//
// Every line that holds a command gets one answer: lines indented by two blanks, then `ok` with its fields or
// `error: ` with the reason and what to do, flushed at once.
#pragma once

#include "sim/machine/machine.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

namespace qxrun {

struct Settings {
    sim::Board board = sim::Board::Sata;
    sim::Backend backend = sim::Backend::Fibers;
    u64 seed = 0;
    bool shared_line = false;           // the SAS adapter interrupts on the shared line, without MSI-X
    u16 sas_subsystem = 0x0045;         // the SAS board's variant, 0x0045 or 0x0047
    std::filesystem::path image_folder; // drives are in memory without one
    bool terminal = false;              // the answers go to a terminal, which shows progress
};

// Faults given for later: the SAS adapter's, given while the machine is off, which it meets as it powers up; those that
// land as the host sees its Nth command of `read` and `write` from now through, counted down; and those that land once
// virtual time has passed, which belong to the boot in which they were given.
struct Later {
    std::vector<std::function<void(sim::SasAdapter&)>> at_power_up;
    std::vector<std::pair<u64, std::function<void()>>> at_command;
    std::vector<std::unique_ptr<sim::Event>> timed;
};

class Session {
public:
    Session(const Settings& settings, std::ostream& out);

    // Carries out one line. False when it answered with an error.
    bool run_line(std::string_view text);
    // The orderly end: `off`, if the machine is on. False when that failed.
    bool finish();

    sim::Machine& machine() { return machine_; }

private:
    sim::Machine machine_;
    std::ostream& out_;
    bool terminal_;
    size_t log_shown_ = 0;    // of the kernel log
    size_t serial_shown_ = 0; // of the serial output of this boot
    u64 cut_at_command_ = 0;  // the host command of `read` and `write`, from 1, as which the power goes; 0: none
    Later later_;
};

} // namespace qxrun
