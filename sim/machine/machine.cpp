// Putting the board together at each power-up, and taking it apart at each cut.
#include "sim/machine/machine.h"

#include "build_settings.h"
#include "wire/serial_output.h"

#include <algorithm>

namespace sim {
namespace {

constexpr pci_device_id SATA_BOARD = {0x8086, 0x1D04, BUILD_PCI_VENDOR_ID, 0x0048};

} // namespace

Machine::Machine(MachineOptions options)
    : options_(std::move(options)), scheduler_(Scheduler::create(options_.backend, options_.seed)),
      bays_(AhciController::PORTS)
{
    power_.cut = [this] { scheduler_->stop(Outcome::PowerLost, "power lost"); };
}

Machine::~Machine()
{
    cut();
}

Disk& Machine::disk(const std::string& name, DiskOptions options)
{
    KernelLock lock;
    if (options.image.empty() && !options_.image_folder.empty())
        options.image = options_.image_folder / (name + ".img");
    return disks_.try_emplace(name, name, options).first->second;
}

bool Machine::knows(const std::string& name) const
{
    KernelLock lock;
    return disks_.contains(name);
}

void Machine::check_bay(u32 bay) const
{
    if (bay >= bay_count())
        throw std::invalid_argument("there is no bay " + std::to_string(bay) + "; the bays are 0 to " +
                                    std::to_string(bay_count() - 1));
}

Disk* Machine::disk_in(u32 bay) const
{
    KernelLock lock;
    check_bay(bay);
    return bays_[bay];
}

Disk& Machine::insert(u32 bay, const std::string& name, const DiskOptions& options)
{
    KernelLock lock;
    if (const Disk* present = disk_in(bay))
        throw std::invalid_argument("bay " + std::to_string(bay) + " holds drive " + present->name() +
                                    "; pull it first");
    Disk& drive = disk(name, options);
    if (auto place = std::ranges::find(bays_, &drive); place != bays_.end())
        throw std::invalid_argument("drive " + name + " is in bay " + std::to_string(place - bays_.begin()) +
                                    "; pull it first");
    bays_[bay] = &drive;
    if (adapter_)
        adapter_->attach(bay, drive, false);
    return drive;
}

Disk& Machine::pull(u32 bay)
{
    KernelLock lock;
    if (!disk_in(bay))
        throw std::invalid_argument("bay " + std::to_string(bay) + " is empty; name one that holds a drive");
    if (adapter_)
        adapter_->detach(bay);
    return *std::exchange(bays_[bay], nullptr);
}

void Machine::power_up()
{
    if (is_on())
        throw std::invalid_argument("the machine is on already; switch it off first");
    kernel_ = std::make_unique<Kernel>(*scheduler_, options_.firmware);
    adapter_ = std::make_unique<AhciController>(SATA_BOARD, options_.adapter_has_msi,
                                                Surroundings{scheduler_->clock(), random(), power_});
    kernel_->pci().plug(*adapter_);
    for (u32 bay = 0; bay < bay_count(); bay++) {
        if (bays_[bay])
            adapter_->attach(bay, *bays_[bay], true);
    }
}

Outcome Machine::on()
{
    if (!is_on() || kernel_->module())
        power_up();
    return notice_power_loss(kernel_->load(options_.module));
}

Outcome Machine::off()
{
    Outcome outcome;
    if (kernel().module())
        outcome = kernel_->unload([this] { last_serial_output_ = serial_output(); });
    for (Disk* drive : bays_) {
        if (drive && outcome)
            drive->flush();
    }
    cut();
    return outcome;
}

void Machine::cut()
{
    if (!is_on())
        return;
    earlier_log_ = log();
    last_serial_output_ = serial_output();
    kernel_.reset();
    adapter_.reset();
}

Outcome Machine::notice_power_loss(Outcome outcome)
{
    if (outcome.kind == Outcome::PowerLost)
        cut();
    return outcome;
}

Outcome Machine::run(const std::function<void()>& work, Duration limit)
{
    return notice_power_loss(kernel().run(work, limit));
}

Outcome Machine::wait(Duration span)
{
    return run(
        [&] {
            KernelLock lock;
            scheduler_->pause(span, "time to pass");
        },
        Scheduler::FOREVER);
}

u64 Machine::wall_clock() const
{
    KernelLock lock;
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::seconds>(scheduler_->clock().wall_time()).count());
}

void Machine::set_wall_clock(u64 seconds)
{
    KernelLock lock;
    scheduler_->clock().set_wall_time(std::chrono::seconds(seconds));
}

Kernel& Machine::kernel() const
{
    if (!is_on())
        throw std::invalid_argument("the machine is off; switch it on first");
    return *kernel_;
}

AhciController& Machine::ahci() const
{
    kernel();
    return dynamic_cast<AhciController&>(*adapter_);
}

std::string Machine::log() const
{
    KernelLock lock;
    return is_on() ? earlier_log_ + kernel_->log().text() : earlier_log_;
}

std::string Machine::serial_output() const
{
    const Module* module = is_on() ? kernel_->module() : nullptr;
    const auto* ring = static_cast<const char*>(module ? module->symbol("sob_buffer") : nullptr);
    if (!ring)
        return last_serial_output_;
    std::string text(ring, SOB_SIZE);
    std::erase(text, '\0');
    return text;
}

} // namespace sim
