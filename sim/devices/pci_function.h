// What every PCI device model has: a configuration space, register windows, DMA and a way to interrupt.
#pragma once

#include "platform/pci.h"
#include "sim/devices/bus.h"
#include "wire/pci.h"

namespace sim {

class PciFunction {
public:
    struct Description {
        pci_device_id id;
        u32 class_code = 0;
        std::array<u32, PCI_BAR_COUNT> window_sizes{}; // 0: no such resource
        bool has_msi = false;
        u16 msix_vectors = 0;
        u64 dma_mask = ~u64{0}; // the addresses that it can put on the bus
    };

    // Where its interrupts go.
    class Slot {
    public:
        virtual void set_line(bool raised) = 0;
        virtual void send_message(u32 entry) = 0;

    protected:
        ~Slot() = default;
    };

    virtual ~PciFunction() = default;

    const Description& description() const { return description_; }
    void plug_into(Slot& slot, const Bus& bus);

    std::span<u8, PCI_CONFIG_SIZE> config() { return config_; }
    pci_config_header& header() { return view_as<pci_config_header>(config_.data()); }
    u32 find_capability(u8 id) const; // its offset, or 0
    pci_capability& capability(u8 id) { return view_as<pci_capability>(&config_[find_capability(id)]); }

    // 32 bits wide and aligned. Work that a write starts is finished later, from an event.
    virtual u32 read_register(u32 window, u32 offset) = 0;
    virtual void write_register(u32 window, u32 offset, u32 value) = 0;
    // A window that is plain memory, which the processor and other devices reach directly, as a 64-bit BAR. Empty for
    // a window of registers.
    virtual std::span<u8> window_memory(u32 /*window*/) { return {}; }

protected:
    explicit PciFunction(const Description& description);

    // Throws std::runtime_error unless the function is a bus master.
    const Bus& dma();
    bool uses_messages();
    Slot& slot() { return *slot_; }

private:
    void add_capability(u8 id, u16 control);

    Description description_;
    std::array<u8, PCI_CONFIG_SIZE> config_{};
    Slot* slot_ = nullptr;
    const Bus* bus_ = nullptr;
};

} // namespace sim
