/*
 * Fills a configuration space from a device's description and chains the capabilities that the
 * description asks for. A derived model then reaches the bus through dma() and its interrupts
 * through slot(), both of which need plug_into first. The command and control words in that space
 * decide whether DMA goes ahead and whether messages replace the interrupt line.
 */
#include "sim/devices/pci_function.h"

#include <stdexcept>

namespace sim {
namespace {

constexpr u8 CAPABILITY_SPACING = 0x20;

} // namespace

PciFunction::PciFunction(const Description& description) : description_(description)
{
    header().vendor = description.id.vendor;
    header().device = description.id.device;
    header().subsystem_vendor = description.id.subsystem_vendor;
    header().subsystem_device = description.id.subsystem_device;
    header().class_code = description.class_code;
    header().revision = 1;
    header().interrupt_pin = 1;
    if (description.has_msi)
        add_capability(PCI_CAP_MSI, 0);
    if (description.msix_vectors > 0)
        add_capability(PCI_CAP_MSIX, description.msix_vectors - 1);
}

void PciFunction::plug_into(Slot& slot, const Bus& bus)
{
    slot_ = &slot;
    bus_ = &bus;
}

u32 PciFunction::find_capability(u8 id) const
{
    u32 offset = view_as<pci_config_header>(config_.data()).first_capability;
    while (offset != 0 && view_as<pci_capability>(&config_[offset]).id != id)
        offset = view_as<pci_capability>(&config_[offset]).next;
    return offset;
}

const Bus& PciFunction::dma()
{
    if (!(header().command & PCI_COMMAND_MASTER))
        throw std::runtime_error("DMA by a device that is no bus master");
    return *bus_;
}

bool PciFunction::uses_messages()
{
    return (description_.has_msi && (capability(PCI_CAP_MSI).control & PCI_MSI_ENABLE)) ||
           (description_.msix_vectors > 0 && (capability(PCI_CAP_MSIX).control & PCI_MSIX_ENABLE));
}

// Each capability goes to the front of the list. With a header of 64 bytes the first lands at 0x40
// and the second at 0x60, whose next is 0x40.
void PciFunction::add_capability(u8 id, u16 control)
{
    const u8 next = header().first_capability;
    const u8 offset = next ? next + CAPABILITY_SPACING : sizeof(pci_config_header);
    view_as<pci_capability>(&config_[offset]) = {id, next, control};
    header().first_capability = offset;
    header().status |= PCI_STATUS_CAPABILITIES;
}

} // namespace sim
