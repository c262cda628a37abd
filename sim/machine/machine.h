// A server put together: a board, its drive bays, the stand-in kernel and the module, and the switch on its front.
//
// Drives, the clock and the log outlive every boot. A process holds one machine at a time.
#pragma once

#include "sim/devices/ahci_controller.h"
#include "sim/devices/cache_adapter.h"
#include "sim/devices/sas_adapter.h"
#include "sim/kernel/kernel.h"

namespace sim {

enum class Board {
    Sata,
    SataCache, // with the cache adapter on the PCI bus
    Sas,       // the SAS adapter in place of the chipset's SATA controller
    SasCache,  // and the cache adapter
};

constexpr bool has_sas_adapter(Board board)
{
    return board == Board::Sas || board == Board::SasCache;
}

constexpr bool has_cache_adapter(Board board)
{
    return board == Board::SataCache || board == Board::SasCache;
}

struct MachineOptions {
    Board board = Board::Sata;
    Backend backend = Backend::Fibers;
    u64 seed = 0;
    ModuleImage module = ModuleImage::beside_program();
    ServerFirmware firmware;
    bool adapter_has_msi = false;
    u16 sas_subsystem = 0x0045;         // the SAS board's variant: 0x0045 or 0x0047, its device and subsystem id
    bool sas_shared_line = false;       // the SAS adapter offers no MSI-X and interrupts on the shared line
    std::filesystem::path image_folder; // drives are in memory without one
    DmaEngine::Pace cache_engine_pace;  // of the cache adapter's engine
};

// Misuse, such as a bay that does not exist or a run while the power is off, throws std::invalid_argument.
class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();

    // ---- Drives: at any time, also from inside a run ----

    u32 bay_count() const { return bays_.size(); }
    // The drive of that name, in a bay or on the shelf. `options` count only when it is new.
    Disk& disk(const std::string& name, DiskOptions options = {});
    bool knows(const std::string& name) const;
    Disk& insert(u32 bay, const std::string& name, const DiskOptions& options = {});
    Disk& pull(u32 bay);
    Disk* disk_in(u32 bay) const;

    // ---- Power: between runs ----

    bool is_on() const { return kernel_ != nullptr; }
    // Starts the kernel and the hardware, without the module.
    void power_up();
    // Powers up unless that is done, and loads the module, which probes the board.
    Outcome on();
    // Unloads the module, and lets the drives write out their caches. If the unload fails the power is cut.
    Outcome off();
    void cut();
    // A dip of the power, too short for the cache adapter's backup to finish: its capacitor, if charged and armed,
    // holds the memory in place. The machine is off afterwards, as after a cut.
    void brown_out();
    // The run during which the Nth drive write from now begins ends as PowerLost, with the machine off. 0: never.
    void cut_during_write(u64 n) { power_.cut_at_write = n == 0 ? 0 : power_.writes + n; }
    u64 drive_writes() const { return power_.writes; }
    // The run during which `span` of virtual time from now has passed ends as PowerLost, with the machine off; with
    // `brown_out`, the loss is a dip (brown_out). A span of 0 takes back such a cut.
    void cut_after(Duration span, bool brown_out = false);
    // From a context or an event inside a run: the power goes at this point, and the run ends as PowerLost.
    [[noreturn]] void cut_here(bool brown_out = false);

    // ---- Running ----

    // Runs `work` as a kernel thread, as Kernel::run.
    Outcome run(const std::function<void()>& work, Duration limit = Scheduler::DEFAULT_LIMIT);
    Outcome wait(Duration span);

    Kernel& kernel() const;
    AhciController& ahci() const;
    Board board() const { return options_.board; }
    SasAdapter& sas() const;
    // The SAS adapter's NVRAM and the backplane's, which outlive every boot. On the SAS boards.
    SasNvram& sas_nvram() const;
    bool has_cache_adapter() const { return cache_module_ != nullptr; }
    // While the power is on.
    CacheAdapter& cache_adapter() const;
    // Outlives every boot, as the drives do.
    CacheModule& cache_module() const;
    // The cache adapter's backup-power pin, which the firmware arms while the memory holds what it must keep: a cut
    // with it armed and the capacitor charged saves the memory to flash, and the next power-up restores it. Each
    // power-up starts with it unarmed. While the power is on.
    bool backup_armed() const;
    void arm_backup(bool armed);
    Time now() const { return scheduler_->clock().now(); }
    // The host's wall clock, in seconds since 1970, which the module reads. It outlives every boot.
    u64 wall_clock() const;
    void set_wall_clock(u64 seconds);
    Random& random() const { return scheduler_->random(); }
    u64 seed() const { return options_.seed; }

    // The kernel log of all boots.
    std::string log() const;
    // What the firmware's serial output buffer holds, or held when the machine last went off.
    std::string serial_output() const;

private:
    void check_bay(u32 bay) const;
    void install_option_rom();
    Outcome notice_power_loss(Outcome outcome);

    const MachineOptions options_;
    std::unique_ptr<Scheduler> scheduler_;
    PowerSupply power_;
    std::map<std::string, Disk> disks_;
    std::vector<Disk*> bays_;
    std::unique_ptr<DiskAdapter> adapter_;
    std::unique_ptr<CacheModule> cache_module_;
    std::unique_ptr<SasNvram> sas_nvram_;
    std::unique_ptr<CacheAdapter> cache_adapter_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<Event> timed_cut_;
    bool timed_brown_out_ = false;
    std::string earlier_log_;
    std::string last_serial_output_;
};

} // namespace sim
