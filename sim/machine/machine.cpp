// Putting the board together at each power-up, and taking it apart at each cut.
#include "sim/machine/machine.h"

#include "build_settings.h"
#include "wire/cache_adapter.h"
#include "wire/option_rom.h"
#include "wire/serial_output.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr pci_device_id SATA_BOARD = {0x8086, 0x1D04, BUILD_PCI_VENDOR_ID, 0x0048};
constexpr pci_device_id CACHE_ADAPTER = {BUILD_PCI_VENDOR_ID, CACHE_ADAPTER_DEVICE, BUILD_PCI_VENDOR_ID,
                                         CACHE_ADAPTER_DEVICE};

// Where the server's firmware keeps the tables that the option ROM tells of, below 4 GiB.
constexpr ServerFirmware::Region OCSD_TABLE = {0x7F00'0000, 4096};
constexpr u32 OCSD_TABLE_SIZE = 160;
constexpr ServerFirmware::Region MANAGEMENT_WINDOW = {0x7F10'0000, 0x2000};
constexpr ServerFirmware::Region FALLBACK_BUFFER = {0x4000'0000, 64 << 20};
constexpr u32 OCSD_INTERVAL_SECONDS = 10;
constexpr u32 FLASH_BACKED_MODULE = 0x01; // of the option ROM's flash status

u32 bays_of(Board board)
{
    return has_sas_adapter(board) ? SasAdapter::PHYS : AhciController::PORTS;
}

ServerFirmware firmware_for(const MachineOptions& options)
{
    ServerFirmware firmware = options.firmware;
    // A board with the cache adapter overrides the caller's setting, in a copy, so options_ keeps
    // what was asked for.
    if (has_cache_adapter(options.board))
        firmware.supports_cache_module = true;
    return firmware;
}

} // namespace

// The parameter is moved from first, so the later initialisers read options_. That relies on
// options_ being declared before scheduler_ and bays_.
Machine::Machine(MachineOptions options)
    : options_(std::move(options)), scheduler_(Scheduler::create(options_.backend, options_.seed)),
      bays_(bays_of(options_.board))
{
    // Checked for every board, also for those without a SAS adapter.
    if (options_.sas_subsystem != 0x0045 && options_.sas_subsystem != 0x0047)
        throw std::invalid_argument("the SAS board's subsystem id is 0x0045 or 0x0047");
    // The qualifier is needed because the member function has_cache_adapter hides the free one.
    // The module and the SAS NVRAM are made here and not in power_up, so their contents last
    // across boots.
    if (sim::has_cache_adapter(options_.board))
        cache_module_ = std::make_unique<CacheModule>(options_.seed, scheduler_->clock());
    if (has_sas_adapter(options_.board))
        sas_nvram_ = std::make_unique<SasNvram>();
    // Stops the scheduler, which ends the run as PowerLost. The hardware is taken apart later, in
    // notice_power_loss, once the run has returned.
    power_.cut = [this] { scheduler_->stop(Outcome::PowerLost, "power lost"); };
}

Machine::~Machine()
{
    // Left to member order, sas_nvram_ would go before the adapter_ that refers to it. Cutting
    // first takes down the kernel and the adapters while all they use still exists.
    cut();
}

Disk& Machine::disk(const std::string& name, DiskOptions options)
{
    KernelLock lock;
    // Only a drive without an image of its own gets one in the folder: drive "a" is kept in a.img.
    if (options.image.empty() && !options_.image_folder.empty())
        options.image = options_.image_folder / (name + ".img");
    // For a known name try_emplace changes nothing and returns the existing drive. Map nodes do
    // not move, so the pointers in bays_ stay valid as drives are added.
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
    // The range check has to come before the index below.
    check_bay(bay);
    return bays_[bay];
}

Disk& Machine::insert(u32 bay, const std::string& name, const DiskOptions& options)
{
    KernelLock lock;
    if (const Disk* present = disk_in(bay))
        throw std::invalid_argument("bay " + std::to_string(bay) + " holds drive " + present->name() +
                                    "; pull it first");
    // A new drive is created at this point, so one that a check below refuses remains known,
    // outside the bays.
    Disk& drive = disk(name, options);
    if (!has_sas_adapter(options_.board) && drive.interface() != DiskInterface::Sata)
        throw std::invalid_argument("drive " + name +
                                    " is no SATA drive, and this board takes only those; use a SAS board");
    // A drive sits in at most one bay.
    if (auto place = std::ranges::find(bays_, &drive); place != bays_.end())
        throw std::invalid_argument("drive " + name + " is in bay " + std::to_string(place - bays_.begin()) +
                                    "; pull it first");
    bays_[bay] = &drive;
    // With the power off the bay is only noted, and power_up attaches the drive. The last argument
    // tells the cases apart: false here, true for drives present at power-up.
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
    // Empties the bay and returns what it held. The drive itself stays in disks_, so the reference
    // remains valid and it can be inserted again.
    return *std::exchange(bays_[bay], nullptr);
}

void Machine::power_up()
{
    if (is_on())
        throw std::invalid_argument("the machine is on already; switch it off first");
    // The kernel comes first, because the adapters are plugged into its PCI bus and the option
    // ROM's block is written into its address space.
    kernel_ = std::make_unique<Kernel>(*scheduler_, firmware_for(options_));
    const Surroundings surroundings{scheduler_->clock(), random(), power_};
    if (has_sas_adapter(options_.board)) {
        // One number serves as both the device id and the subsystem id.
        const u16 variant = options_.sas_subsystem;
        SasAdapter::Facts facts;
        facts.msix = !options_.sas_shared_line;
        adapter_ =
            std::make_unique<SasAdapter>(pci_device_id{BUILD_PCI_VENDOR_ID, variant, BUILD_PCI_VENDOR_ID, variant},
                                         *sas_nvram_, surroundings, facts);
    } else {
        adapter_ = std::make_unique<AhciController>(SATA_BOARD, options_.adapter_has_msi, surroundings);
    }
    kernel_->pci().plug(*adapter_);
    // The adapter is new at each power-up, but works on the module that lasts, so the memory and
    // flash state carry over.
    if (cache_module_) {
        cache_adapter_ = std::make_unique<CacheAdapter>(CACHE_ADAPTER, *cache_module_, scheduler_->clock(),
                                                        options_.cache_engine_pace);
        kernel_->pci().plug(*cache_adapter_);
        install_option_rom();
    }
    // Drives are attached before any module is loaded, so its probe finds them in place.
    for (u32 bay = 0; bay < bay_count(); bay++) {
        if (bays_[bay])
            adapter_->attach(bay, *bays_[bay], true);
    }
}

Outcome Machine::on()
{
    // With a module already loaded, power_up is called for its exception, since the machine is on.
    // A machine that is on without a module goes straight to the load.
    if (!is_on() || kernel_->module())
        power_up();
    return notice_power_loss(kernel_->load(options_.module));
}

Outcome Machine::off()
{
    Outcome outcome;
    // The serial buffer lies in the module's own memory, so the callback has to copy it during the
    // unload.
    if (kernel().module())
        outcome = kernel_->unload([this] { last_serial_output_ = serial_output(); });
    for (Disk* drive : bays_) {
        // A failed unload skips the flush, so the drives meet the cut with whatever their caches
        // still hold.
        if (drive && outcome)
            drive->flush();
    }
    cut();
    return outcome;
}

void Machine::brown_out()
{
    // The dip has to reach the adapter before cut destroys it.
    if (is_on() && cache_adapter_)
        cache_adapter_->dip();
    cut();
}

void Machine::cut_after(Duration span, bool brown_out)
{
    KernelLock lock;
    if (span == Duration{}) {
        timed_cut_.reset();
        return;
    }
    // The event is made once and armed again by later calls. It reads the kind of cut from the
    // member when it fires, so the latest call decides both the time and the kind.
    if (!timed_cut_)
        timed_cut_ = std::make_unique<Event>(scheduler_->clock(), [this] { cut_here(timed_brown_out_); });
    timed_brown_out_ = brown_out;
    timed_cut_->arm_after(span);
}

void Machine::cut_here(bool brown_out)
{
    if (brown_out && cache_adapter_)
        cache_adapter_->dip();
    power_.cut();
    throw std::logic_error("the power supply's cut returned"); // it never does
}

void Machine::cut()
{
    // Cancelled even when the machine is off, so that a cut planned for this boot cannot strike in
    // the next one.
    if (timed_cut_)
        timed_cut_->cancel();
    if (!is_on())
        return;
    // The log and the serial output are read from the kernel, so they are saved before it goes.
    // The result of log() already includes the earlier boots, so assigning it loses nothing. The
    // kernel goes before the adapters that are plugged into it.
    earlier_log_ = log();
    last_serial_output_ = serial_output();
    kernel_.reset();
    adapter_.reset();
    cache_adapter_.reset();
}

// What the platform's option ROM leaves at the start of the transfer buffer when a cache adapter is fitted, with the
// OCSD table and the management processor's window that it tells of.
void Machine::install_option_rom()
{
    AddressSpace& space = kernel_->address_space();
    space.reserve(OCSD_TABLE.start, OCSD_TABLE.size);
    space.reserve(MANAGEMENT_WINDOW.start, MANAGEMENT_WINDOW.size);
    u8* table = space.bus().pointer_to(OCSD_TABLE.start);
    constexpr u32 OCSD_VERSION = 1;
    std::memcpy(table, &OCSD_VERSION, sizeof(OCSD_VERSION));

    const ServerFirmware firmware = firmware_for(options_);
    // The same rule for the buffer's place has to hold for whoever reads the block: the firmware's
    // transfer buffer if it names one, else the fallback.
    const ServerFirmware::Region buffer = firmware.transfer_buffer.value_or(FALLBACK_BUFFER);
    auto& block = view_as<optrom_info>(space.bus().pointer_to(buffer.start));
    // Cleared as a whole, so that each field not set below reads as zero.
    block = {};
    block.magic = OPTROM_MAGIC;
    block.flags = OPTROM_CACHE_ADAPTER;
    block.cache_mem_size = static_cast<u32>(CACHE_MEMORY_SIZE);
    block.flash_status = FLASH_BACKED_MODULE;
    block.restore_time = cache_module_->restore_time();
    block.management_window = {MANAGEMENT_WINDOW.start, MANAGEMENT_WINDOW.size};
    view_as<optrom_region>(block.ocsd_control) = {OCSD_TABLE.start, OCSD_TABLE_SIZE};
    block.ocsd_argument = OCSD_INTERVAL_SECONDS;
}

Outcome Machine::notice_power_loss(Outcome outcome)
{
    // The teardown waits until the run has returned, because cut destroys the kernel on which the
    // run's contexts were working.
    if (outcome.kind == Outcome::PowerLost)
        cut();
    return outcome;
}

Outcome Machine::run(const std::function<void()>& work, Duration limit)
{
    return notice_power_loss(kernel().run(work, limit));
}

// Virtual time passes only in a run, so the wait is a kernel thread that pauses. FOREVER replaces
// the default limit, which a long span could exceed.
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
    // Called only for its exception when the power is off. Without it the cast below would
    // dereference a null adapter_.
    kernel();
    if (has_sas_adapter(options_.board))
        throw std::invalid_argument("this board has the SAS adapter, not the SATA controller");
    return dynamic_cast<AhciController&>(*adapter_);
}

SasAdapter& Machine::sas() const
{
    kernel();
    if (!has_sas_adapter(options_.board))
        throw std::invalid_argument("this board has no SAS adapter; use the board with one");
    return dynamic_cast<SasAdapter&>(*adapter_);
}

SasNvram& Machine::sas_nvram() const
{
    // Needs no power, since the NVRAM outlives the boots.
    if (!sas_nvram_)
        throw std::invalid_argument("this board has no SAS adapter; use the board with one");
    return *sas_nvram_;
}

CacheAdapter& Machine::cache_adapter() const
{
    kernel();
    if (!cache_adapter_)
        throw std::invalid_argument("this board has no cache adapter; use the board with one");
    return *cache_adapter_;
}

CacheModule& Machine::cache_module() const
{
    if (!cache_module_)
        throw std::invalid_argument("this board has no cache adapter; use the board with one");
    return *cache_module_;
}

bool Machine::backup_armed() const
{
    KernelLock lock;
    return cache_adapter().backup_enabled();
}

void Machine::arm_backup(bool armed)
{
    KernelLock lock;
    CacheAdapter& adapter = cache_adapter();
    // Nothing is written when the pin is already as asked, so the adapter sees only real changes.
    if (adapter.backup_enabled() == armed)
        return;
    // The other pins stay as the firmware set them.
    const u32 pins = adapter.read_register(CACHE_REGISTER_RESOURCE, GPIO_OUTPUTS) & ~u32{GPIO_OUTPUT_BACKUP_POWER};
    adapter.write_register(CACHE_REGISTER_RESOURCE, GPIO_OUTPUTS, pins | (armed ? GPIO_OUTPUT_BACKUP_POWER : 0u));
}

std::string Machine::log() const
{
    KernelLock lock;
    // After a cut earlier_log_ already holds the last boot's text, so nothing has to be added
    // while the machine is off.
    return is_on() ? earlier_log_ + kernel_->log().text() : earlier_log_;
}

std::string Machine::serial_output() const
{
    const Module* module = is_on() ? kernel_->module() : nullptr;
    // Without a loaded module, or when it has no such symbol, the text saved last is returned.
    const auto* ring = static_cast<const char*>(module ? module->symbol("sob_buffer") : nullptr);
    if (!ring)
        return last_serial_output_;
    // The buffer is copied in memory order and unused zero bytes are dropped. Once the writer has
    // wrapped round, the newest text can therefore stand before older text.
    std::string text(ring, SOB_SIZE);
    std::erase(text, '\0');
    return text;
}

} // namespace sim
