// The PCI functions of the machine, and which driver has which.
#pragma once

#include "platform/dma.h"
#include "sim/devices/pci_function.h"
#include "sim/kernel/service.h"

#include <list>
#include <map>

namespace sim {

// The kernel's side of a pci_dev.
struct PciDevice final : pci_dev, PciFunction::Slot {
    explicit PciDevice(PciFunction& model) : pci_dev{}, function(model) {}

    void set_line(bool raised) override;
    void send_message(u32 entry) override;

    PciFunction& function;
    const pci_driver* driver = nullptr;
    u32 references = 0;
    bool regions_taken = false;
    bool line_raised = false;
    u64 dma_mask = DMA_MASK_32;
    std::map<u32, u32> vectors; // by message entry
};

class Pci : public Service<Pci> {
public:
    // Every function shares this legacy line.
    static constexpr u32 LEGACY_IRQ = 19;

    // The function must stay for as long as the kernel runs.
    pci_dev& plug(PciFunction& function);
    // How many MSI-X vectors the host grants one function.
    void limit_vectors(u32 most) { vector_limit_ = most; }

    // From a context: tells every driver that the host is going down. What has been shut down is not removed later.
    void shut_down();

    void add_driver(const pci_driver& driver);
    void remove_driver(const pci_driver& driver);
    PciDevice* find(const pci_device_id& id);
    u32 vector_limit() const { return vector_limit_; }
    u32 new_vector() { return next_vector_++; }

    void report(Leftovers& leftovers) const;

private:
    std::list<PciDevice> devices_;
    std::vector<const pci_driver*> drivers_;
    u32 vector_limit_ = 32;
    u32 next_vector_ = 64;
};

} // namespace sim
