// One boot of the stand-in kernel: all its services, and the module that is loaded into it.
//
// Destroying a kernel is a power cut: every context is abandoned where it stands, and the module and all memory go.
#pragma once

#include "sim/kernel/address_space.h"
#include "sim/kernel/files.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/interrupts.h"
#include "sim/kernel/log.h"
#include "sim/kernel/module.h"
#include "sim/kernel/pci.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/scsi.h"
#include "sim/kernel/smbios.h"
#include "sim/kernel/threads.h"
#include "sim/kernel/timers.h"
#include "sim/kernel/user_memory.h"

namespace sim {

class Kernel {
public:
    explicit Kernel(Scheduler& scheduler, const ServerFirmware& firmware = {});
    ~Kernel() { scheduler_.abandon_all(); }

    // As Scheduler::run; an outcome other than Done carries a report.
    Outcome run(const std::function<void()>& work, Duration limit = Scheduler::DEFAULT_LIMIT);

    // Loads the module and runs init_module. A refusal by the module is a fault.
    Outcome load(const ModuleImage& image);
    // Runs cleanup_module, then `last_look`, and drops the module. Whatever it left behind is a fault.
    Outcome unload(const std::function<void()>& last_look = [] {});
    // From a context: a fault if the module still holds anything.
    void check_nothing_is_left() const;

    const Module* module() const { return module_.get(); }
    const KernelLog& log() const { return log_; }
    const Threads& threads() const { return threads_; }
    Heap& heap() { return heap_; }
    AddressSpace& address_space() { return *address_space_; }
    Pci& pci() { return pci_; }
    Files& files() { return files_; }
    Scsi& scsi() { return scsi_; }

private:
    Scheduler& scheduler_;
    std::unique_ptr<Module> module_; // goes after the services, which point into it
    KernelLog log_;
    Threads threads_;
    Timers timers_;
    Heap heap_;
    std::shared_ptr<AddressSpace> address_space_ = std::make_shared<AddressSpace>(); // host buffers watch it go
    UserMemory user_memory_;
    Interrupts interrupts_;
    Pci pci_;
    Files files_;
    Scsi scsi_;
};

} // namespace sim
