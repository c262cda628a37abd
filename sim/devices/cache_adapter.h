// The PCIe cache adapter: one function whose BAR 0 is its 512 MiB of memory and whose resource 2 holds the ASIC's
// registers, with the DMA/XOR engine, the memory controller, the I2C engine and its devices, and the pins behind them.
//
// What outlives the power is the cache module's (`CacheModule`): the EEPROMs' bytes, the super-capacitor, and the
// flash that the memory is saved to at a power cut while backup power is enabled (pin GPIO_OUTPUT_BACKUP_POWER) and the
// capacitor is charged; the next power-up restores it, and the PIC says so, until the firmware lets go of the image.
// A brown-out, a dip too short for the backup to finish, leaves the memory in place on the capacitor instead, under the
// same conditions, and the PIC records it. Memory that was neither saved nor held comes up as garbage.
//
// The capacitor charges only while the adapter has power, and takes CacheModule::CHARGE_TIME from empty to full. A new
// module's is empty, and every loss of power empties it (a backup or a hold spends it; otherwise the PIC bleeds it),
// so after each power-up it reports charging until that time has passed. Pulled, it stops; put back, it charges anew.
//
// Faults it can play: corrected and uncorrectable ECC errors and a hardware assert of the memory controller, each with
// its registers and interrupt; one read error that the firmware arms through the memory controller's injection
// registers, which the engine's next read of the memory meets (the processor's reads are plain memory, which the
// adapter never sees); a capacitor that is charging or pulled, which makes a backup fail; absent I2C devices
// (the DDR potentiometers), which refuse their address; the flash devices' factory bad blocks.
#pragma once

#include "sim/devices/cache_dma.h"
#include "sim/devices/cache_flash.h"
#include "sim/devices/cache_i2c.h"
#include "sim/devices/cache_memory.h"
#include "sim/devices/cache_pic.h"
#include "sim/devices/pci_function.h"

#include <map>
#include <memory>
#include <optional>

namespace sim {

class CacheModule {
public:
    enum class Capacitor {
        Charged,
        Charging,
        Pulled
    };

    // Two minutes of virtual time from empty to full, with the adapter powered.
    static constexpr Duration CHARGE_TIME = std::chrono::seconds(120);

    CacheModule(u64 seed, const Clock& clock);

    // Now. Charged: full now; Charging: attached, and empty now; Pulled: taken off, which keeps no charge.
    Capacitor capacitor() const;
    void set_capacitor(Capacitor state);

    std::array<u8, I2C_LARGE_EEPROM_SIZE> bootstrap{};
    std::array<u8, I2C_LARGE_EEPROM_SIZE> local_nvram{};
    std::array<u8, I2C_SMALL_EEPROM_SIZE> cache_nvram{};
    std::array<u8, I2C_SMALL_EEPROM_SIZE> spd{};
    std::array<u8, 3> temperatures = {41, 38, 36}; // the sensor's internal and external diodes, °C
    FlashDevices flash;                            // what the firmware's own flash commands reach
    u8 capacitor_temperature = 30;
    PicFirmware pic; // the backup-power PIC's firmware and its bootloader

    // The memory for this boot: what was saved or held, or garbage.
    CacheMemory& power_up();
    // A brown-out is a dip in which the capacitor, charged and armed, holds the memory in place.
    void power_lost(bool backup_enabled, bool brown_out);

    // Of the last power-up.
    bool restored() const { return restore_time_ != 0; }
    u32 restore_time() const { return restore_time_; }
    bool holds_image() const { return image_ != nullptr; }

    // The PIC's record of the last power loss, in the bits of PIC_STATUS_1.
    u8 outcome() const { return outcome_; }
    // Its counters of backups, failed backups and brown-outs, which outlive the power.
    u16 backups() const { return backups_; }
    u16 backup_failures() const { return backup_failures_; }
    u16 brown_outs() const { return brown_outs_; }
    // A write of PIC_RESTORED to PIC_STATUS_1 clears the whole record and lets go of the image, which the PIC then
    // erases from the flash in FLASH_ERASE_TIME; one of PIC_BROWN_OUT sets that bit, as the firmware does before it
    // resets the controller.
    void write_status_1(u8 value);
    // PIC_ERASE_CONTROL of a PIC above PIC_ERASE_CONTROL_FROM: PIC_ERASE_COMPLETED once the erase is over, until the
    // power goes; PIC_ERASE_RESTART while an erase that a loss of power cut short runs again.
    u8 erase_control() const;

private:
    static constexpr u32 RESTORE_TIME = 0x1A4; // how long the restore took, as the option ROM counts
    static constexpr Duration FLASH_ERASE_TIME = std::chrono::seconds(2);

    bool erase_over() const { return clock_.now() - erase_since_ >= FLASH_ERASE_TIME; }

    Duration charge() const;

    u64 seed_;
    const Clock& clock_;
    std::unique_ptr<CacheMemory> memory_;
    std::unique_ptr<CacheMemory> image_; // in flash
    bool held_ = false;                  // through a brown-out
    u8 outcome_ = PIC_STATE_IDLE;
    u16 backups_ = 0;
    u16 backup_failures_ = 0;
    u16 brown_outs_ = 0;
    u32 restore_time_ = 0;
    bool erasing_ = false; // an image let go of is being erased, or was erased since the power came
    bool erase_restarted_ = false;
    Time erase_since_{};
    bool attached_ = true;
    bool powered_ = false;
    Duration charge_{};   // at the last change while powered, or at the last loss of power
    Time charge_since_{}; // while powered
};

class CacheAdapter final : public PciFunction {
public:
    enum class EccError {
        ReadCorrectable,
        ReadUncorrectable,
        WriteCorrectable,
        WriteUncorrectable,
        WritePartialCorrectable,
        WritePartialUncorrectable,
        HardwareAssert,
    };

    CacheAdapter(const pci_device_id& id, CacheModule& module, Clock& clock, DmaEngine::Pace engine_pace = {});
    // The power goes: the memory is saved, or held through a brown-out, if the backup is armed.
    ~CacheAdapter() override;
    // The coming loss of power is a brown-out.
    void dip() { brown_out_ = true; }

    u32 read_register(u32 window, u32 offset) override;
    void write_register(u32 window, u32 offset, u32 value) override;
    std::span<u8> window_memory(u32 window) override;

    CacheMemory& memory() { return memory_; }
    bool backup_enabled() const;
    u64 completed_blocks() const { return dma_.completed(); }

    // Latches the error with its address, syndrome and data, and raises its interrupt.
    void inject_ecc_error(EccError kind, u32 address, u32 syndrome = 0, u32 data = 0);

private:
    class Pic;
    class Sensor;

    void raise(u32 sources);
    void signal(u32 sources);
    void update_line();
    bus_address memory_start() const;
    u32 stored(u32 offset) const;
    int selected_bus() const;
    I2cDevice* device_on(int bus, u8 address);
    void write_top(u32 offset, u32 value);
    void arm_injected_error(u32 control);
    void read_memory(bus_address address, std::span<u8> bytes);

    CacheModule& module_;
    CacheMemory& memory_;
    std::map<u32, u32> registers_;
    u32 interrupt_status_ = 0;
    u32 interrupt_mask_ = HOST_INTERRUPT_ALL_SOURCES;
    Event ecc_initialisation_;
    Event controller_setup_;
    u32 controller_state_ = MC_STATE_DONE;
    Event restore_; // the flash controller's restore, started by the firmware
    bool restoring_ = false;
    bool brown_out_ = false;
    std::optional<EccError> injected_; // armed for the next read of the memory

    std::vector<std::unique_ptr<I2cDevice>> devices_; // all on bus 0; buses 1 and 2 are empty
    DmaEngine dma_;
    I2cEngine i2c_;
    FlashController flash_;
};

} // namespace sim
