// Loading and unloading, and the report of a run that went wrong.
#include "sim/kernel/kernel.h"

#include <sstream>

namespace sim {
namespace {

constexpr size_t REPORTED_LOG_LINES = 40;

} // namespace

Kernel::Kernel(Scheduler& scheduler, const ServerFirmware& firmware) : scheduler_(scheduler)
{
    install(firmware, *address_space_);
}

Outcome Kernel::run(const std::function<void()>& work, Duration limit)
{
    Outcome outcome = scheduler_.run(work, limit);
    // The text is put together for a failed run alone; its seed and time tell which run it was and
    // how far it got.
    if (!outcome) {
        std::ostringstream report;
        report << "seed " << scheduler_.random().seed() << ", after "
               << std::chrono::duration<double>(scheduler_.clock().now()).count() << " s; the kernel log ends:\n"
               << log_.last_lines(REPORTED_LOG_LINES);
        outcome.report = report.str();
    }
    return outcome;
}

Outcome Kernel::load(const ModuleImage& image)
{
    if (module_)
        throw std::logic_error("a module is loaded already");
    module_ = std::make_unique<Module>(image);
    // The constructor has already applied the image's parameters, so this reads the final value,
    // and the limit stands before init_module makes its first allocation. A module without the
    // parameter leaves the heap's own limit.
    if (std::optional<int> limit = module_->parameter("heap_max"))
        heap_.set_limit(*limit);
    return run([&] {
        if (int result = module_->init(); result != 0)
            fault("init_module failed with %d", result);
    });
}

Outcome Kernel::unload(const std::function<void()>& last_look)
{
    if (!module_)
        throw std::logic_error("no module is loaded");
    Outcome outcome = run([&] {
        // The module is still in memory during `last_look`, which can therefore read its symbols
        // after cleanup.
        module_->cleanup();
        last_look();
        check_nothing_is_left();
    });
    // After a failed run the module stays, since services and abandoned contexts may still point
    // into it, and a further load() throws.
    if (outcome)
        module_.reset();
    return outcome;
}

void Kernel::check_nothing_is_left() const
{
    KernelLock lock;
    Leftovers leftovers;
    threads_.report(leftovers);
    timers_.report(leftovers);
    interrupts_.report(leftovers);
    pci_.report(leftovers);
    scsi_.report(leftovers);
    files_.report(leftovers);
    address_space_->report(leftovers);
    heap_.report(leftovers);
    if (leftovers.empty())
        return;

    // The reason has to stay one line, as in "left at unload: interrupt 19 of x; the regions of a
    // PCI function".
    std::string reason = "left at unload: " + leftovers.front();
    for (size_t i = 1; i < leftovers.size(); i++)
        reason += "; " + leftovers[i];
    scheduler_.stop(Outcome::Fault, reason);
}

} // namespace sim
