// One boot of the stand-in kernel: all its services, and the module that is loaded into it.
//
// Destroying a kernel is a power cut: every context is abandoned where it stands, and the module and all memory go.
#pragma once

#include "sim/kernel/log.h"
#include "sim/kernel/module.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/threads.h"
#include "sim/kernel/timers.h"

namespace sim {

class Kernel {
public:
    explicit Kernel(Scheduler& scheduler) : scheduler_(scheduler) {}
    ~Kernel() { scheduler_.abandon_all(); }

    // As Scheduler::run; an outcome other than Done carries a report.
    Outcome run(const std::function<void()>& work, Duration limit = Scheduler::DEFAULT_LIMIT);

    // Loads the module and runs init_module. A refusal by the module is a fault.
    Outcome load(const ModuleImage& image);
    // Runs cleanup_module and drops the module. Whatever it left behind is a fault.
    Outcome unload();
    // From a context: a fault if the module still holds anything.
    void check_nothing_is_left() const;

    const Module* module() const { return module_.get(); }
    const KernelLog& log() const { return log_; }
    const Threads& threads() const { return threads_; }

private:
    Scheduler& scheduler_;
    std::unique_ptr<Module> module_; // goes after the services, which point into it
    KernelLog log_;
    Threads threads_;
    Timers timers_;
};

} // namespace sim
