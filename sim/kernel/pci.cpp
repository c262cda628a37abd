// platform/pci.h and platform/dma.h.
#include "sim/kernel/pci.h"

#include "sim/kernel/address_space.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/interrupts.h"

#include <algorithm>

namespace sim {

void PciDevice::set_line(bool raised)
{
    // Only a change reaches the shared count: raising twice and lowering once adds 1 and then
    // takes 1 away, so a function counts as one holder at most.
    if (std::exchange(line_raised, raised) != raised)
        Interrupts::instance().change_level(Pci::LEGACY_IRQ, raised ? 1 : -1);
}

void PciDevice::send_message(u32 entry)
{
    // The map is empty until MSI or MSI-X is enabled, and a message for an entry without a vector
    // is dropped here.
    if (auto found = vectors.find(entry); found != vectors.end())
        Interrupts::instance().send_message(found->second);
}

pci_dev& Pci::plug(PciFunction& function)
{
    constexpr u32 FUNCTIONS_PER_DEVICE = 8;
    PciDevice& device = devices_.emplace_back(function);
    device.id = function.description().id;
    // The new device is already counted, so the first gets 8, which is slot 1, function 0, and the
    // second gets 16.
    device.devfn = static_cast<u8>(devices_.size() * FUNCTIONS_PER_DEVICE);
    device.irq = LEGACY_IRQ;
    function.header().interrupt_line = LEGACY_IRQ;
    for (u32 window = 0; window < PCI_BAR_COUNT; window++) {
        if (u32 size = function.description().window_sizes[window]) {
            // A window with memory behind it gets a 64-bit register pair, one without gets a
            // single 32-bit register.
            const std::span<u8> memory = function.window_memory(window);
            const bus_address start = memory.empty() ? AddressSpace::instance().add_window(function, window)
                                                     : AddressSpace::instance().add_memory_window(memory);
            device.resource[window] = {start, start + size - 1, true};
            function.header().bar[window] = static_cast<u32>(start) | (memory.empty() ? 0 : u32{PCI_BAR_TYPE_64});
            // The upper half goes into the next register: a start of 0x120000000 leaves 0x20000000
            // and the type bits in the first and 1 in the second. The window after this one must
            // therefore have size 0, or the next turn of the loop overwrites the upper half.
            if (!memory.empty() && window + 1 < PCI_BAR_COUNT)
                function.header().bar[window + 1] = static_cast<u32>(start >> 32);
        }
    }
    // Comes last, so that the function finds its header and resources filled in.
    function.plug_into(device, AddressSpace::instance().bus());
    return device;
}

void Pci::shut_down()
{
    for (PciDevice& device : devices_) {
        // The driver is detached before the call, so remove_driver() passes this device by. A
        // driver without a shutdown function stays attached and is still removed later.
        if (device.driver && device.driver->shutdown)
            std::exchange(device.driver, nullptr)->shutdown(&device);
    }
}

void Pci::add_driver(const pci_driver& driver)
{
    drivers_.push_back(&driver);
    for (PciDevice& device : devices_) {
        // The table ends at vendor 0. When probe refuses, the search goes on with the next
        // matching entry, and a device that has a driver is not offered at all.
        for (const pci_device_id* id = driver.id_table; id->vendor != 0 && !device.driver; id++) {
            if (*id == device.id && driver.probe(&device, id) == 0)
                device.driver = &driver;
        }
    }
}

void Pci::remove_driver(const pci_driver& driver)
{
    for (PciDevice& device : devices_) {
        // The devices are given up while the driver is still in the list. A driver that was not
        // registered has no device, so it gets straight to the fault below.
        if (device.driver == &driver)
            std::exchange(device.driver, nullptr)->remove(&device);
    }
    if (std::erase(drivers_, &driver) == 0)
        fault("PCI driver %s is unregistered, but was not registered", driver.name);
}

PciDevice* Pci::find(const pci_device_id& id)
{
    auto found = std::ranges::find(devices_, id, &PciDevice::id);
    return found == devices_.end() ? nullptr : &*found;
}

void Pci::report(Leftovers& leftovers) const
{
    for (const pci_driver* driver : drivers_)
        leftovers.push_back(std::string("PCI driver ") + driver->name);
    // The second argument is how often the text is added: once for each reference taken, but at
    // most once for regions and for vectors, however many vectors there are.
    for (const PciDevice& device : devices_) {
        leftovers.insert(leftovers.end(), device.references, "a reference to a PCI function");
        leftovers.insert(leftovers.end(), device.regions_taken, "the regions of a PCI function");
        leftovers.insert(leftovers.end(), !device.vectors.empty(), "the message vectors of a PCI function");
    }
}

} // namespace sim

using sim::AddressSpace;
using sim::Heap;
using sim::KernelLock;
using sim::Pci;

namespace {

// The cast is unchecked. It holds for a pci_dev that came from Pci, where each one is the base of
// a PciDevice.
sim::PciDevice& whole(pci_dev* device)
{
    return static_cast<sim::PciDevice&>(*device);
}

template <typename Value>
le<Value>& config_field(pci_dev* device, u32 offset)
{
    // An aligned offset below the end leaves room for the whole value, as long as the size is a
    // multiple of the value's. A dword at 0x3e faults, as 0x3e leaves 2 when divided by 4, while a
    // word there passes.
    if (offset % sizeof(Value) != 0 || offset >= PCI_CONFIG_SIZE)
        sim::fault("a configuration access at offset 0x%x", offset);
    return view_as<le<Value>>(&whole(device).function.config()[offset]);
}

void give_up_vectors(pci_dev* device, u8 capability, u16 enable_bit)
{
    KernelLock lock;
    // The handlers must be released first, by free_irq. After this the function has no vectors, so
    // MSI or MSI-X can be enabled anew, and the driver has to request the legacy interrupt again
    // if it wants one.
    for (const auto& [entry, vector] : std::exchange(whole(device).vectors, {})) {
        if (sim::Interrupts::instance().is_requested(vector))
            sim::fault("message interrupts are disabled while vector %u has a handler", vector);
    }
    whole(device).function.capability(capability).control &= static_cast<u16>(~enable_bit);
    device->irq = Pci::LEGACY_IRQ;
}

bus_address map_for(pci_dev* device, void* memory, size_t size)
{
    return AddressSpace::instance().map_for_dma({static_cast<u8*>(memory), size}, whole(device).dma_mask > DMA_MASK_32);
}

} // namespace

int pci_register_driver(const pci_driver* driver)
{
    sim::might_sleep("pci_register_driver");
    // The kernel lock is not taken here, because probe runs inside this call and may use functions
    // that sleep, such as request_irq.
    Pci::instance().add_driver(*driver);
    return 0;
}

void pci_unregister_driver(const pci_driver* driver)
{
    sim::might_sleep("pci_unregister_driver");
    Pci::instance().remove_driver(*driver);
}

pci_dev* pci_get_device(const pci_device_id* id)
{
    KernelLock lock;
    sim::PciDevice* device = Pci::instance().find(*id);
    if (device)
        device->references++;
    return device;
}

void pci_dev_put(pci_dev* device)
{
    KernelLock lock;
    // The test sees the count before it is lowered: 1 passes and becomes 0, and 0 is the fault.
    if (whole(device).references-- == 0)
        sim::fault("a reference to a PCI function is given back that was not taken");
}

int pci_enable_device(pci_dev* device)
{
    KernelLock lock;
    whole(device).function.header().command |= PCI_COMMAND_MEMORY;
    return 0;
}

void pci_disable_device(pci_dev* device)
{
    KernelLock lock;
    // Clears the bus master bit together with the memory bit, so is_busmaster has to follow.
    whole(device).function.header().command = 0;
    device->is_busmaster = false;
}

void pci_set_master(pci_dev* device)
{
    KernelLock lock;
    whole(device).function.header().command |= PCI_COMMAND_MASTER;
    device->is_busmaster = true;
}

int pci_request_regions(pci_dev* device, const char*)
{
    // The flag is set either way; a second request finds it set, gets -ERR_BUSY and leaves the
    // first one's claim as it was.
    return std::exchange(whole(device).regions_taken, true) ? -ERR_BUSY : 0;
}

void pci_release_regions(pci_dev* device)
{
    whole(device).regions_taken = false;
}

int pci_set_dma_mask(pci_dev* device, u64 mask)
{
    // A mask wider than the function can drive is refused and the old one stays, which is
    // DMA_MASK_32 at the start. map_for() uses the mask for later mappings.
    if (mask > whole(device).function.description().dma_mask)
        return -ERR_IO;
    whole(device).dma_mask = mask;
    return 0;
}

u8 pci_read_config_byte(pci_dev* device, u32 offset)
{
    KernelLock lock;
    return config_field<u8>(device, offset);
}

u16 pci_read_config_word(pci_dev* device, u32 offset)
{
    KernelLock lock;
    return config_field<u16>(device, offset);
}

u32 pci_read_config_dword(pci_dev* device, u32 offset)
{
    KernelLock lock;
    return config_field<u32>(device, offset);
}

// The command register is the only one that a driver may set.
void pci_write_config_word(pci_dev* device, u32 offset, u16 value)
{
    KernelLock lock;
    le<u16>& field = config_field<u16>(device, offset);
    // A write elsewhere is dropped without a word, but a bad offset has already faulted in
    // config_field().
    if (offset == offsetof(pci_config_header, command))
        field = value;
}

u32 pci_find_capability(pci_dev* device, u8 capability)
{
    return whole(device).function.find_capability(capability);
}

int pci_enable_msi(pci_dev* device)
{
    KernelLock lock;
    if (!pci_find_capability(device, PCI_CAP_MSI) || !whole(device).vectors.empty())
        return -ERR_INVAL;
    // `irq` now names the new vector instead of the legacy line, so request_irq has to come after
    // this call. Numbers are not used twice: the first is 64, the next 65. A filled map also keeps
    // MSI and MSI-X from being enabled together.
    device->irq = whole(device).vectors[0] = Pci::instance().new_vector();
    whole(device).function.capability(PCI_CAP_MSI).control |= PCI_MSI_ENABLE;
    device->msi_enabled = true;
    return 0;
}

void pci_disable_msi(pci_dev* device)
{
    if (std::exchange(device->msi_enabled, false))
        give_up_vectors(device, PCI_CAP_MSI, PCI_MSI_ENABLE);
}

int pci_enable_msix(pci_dev* device, msix_entry* entries, u32 count)
{
    KernelLock lock;
    const u32 available =
        std::min<u32>(whole(device).function.description().msix_vectors, Pci::instance().vector_limit());
    if (available == 0 || count == 0 || !whole(device).vectors.empty())
        return -ERR_INVAL;
    // A positive result means that nothing was enabled and tells how many vectors could be had.
    // With 8 in the function, a limit of 4 and 6 wanted it is 4, and the driver may try again with
    // that.
    if (count > available)
        return static_cast<int>(available);
    for (msix_entry& entry : std::span(entries, count))
        entry.vector = static_cast<u16>(whole(device).vectors[entry.entry] = Pci::instance().new_vector());
    whole(device).function.capability(PCI_CAP_MSIX).control |= PCI_MSIX_ENABLE;
    device->msix_enabled = true;
    return 0;
}

void pci_disable_msix(pci_dev* device)
{
    if (std::exchange(device->msix_enabled, false))
        give_up_vectors(device, PCI_CAP_MSIX, PCI_MSIX_ENABLE);
}

void* dma_alloc_coherent(pci_dev* device, size_t size, bus_address* address)
{
    KernelLock lock;
    void* block = Heap::instance().allocate(Heap::Coherent, size, false);
    // Calls map_for() directly, so this mapping does not count towards the request that is to
    // fail, unlike one by dma_map_single. Without a block, `address` is left untouched.
    if (block)
        *address = map_for(device, block, size);
    return block;
}

void dma_free_coherent(pci_dev*, size_t size, void* block, bus_address address)
{
    KernelLock lock;
    Heap::instance().free(Heap::Coherent, block);
    AddressSpace::instance().unmap_for_dma(address, size);
}

bus_address dma_map_single(pci_dev* device, void* buffer, size_t size, dma_direction direction)
{
    KernelLock lock;
    if (!buffer || size == 0 || direction == DMA_NONE)
        sim::fault("a DMA mapping without a buffer, a size or a direction");
    // Address 0 stands for failure, and the driver has to test for it. After fail_request(1) the
    // very next request is the one refused.
    return Heap::instance().refuses_request() ? 0 : map_for(device, buffer, size);
}

void dma_unmap_single(pci_dev*, bus_address address, size_t size, dma_direction)
{
    KernelLock lock;
    AddressSpace::instance().unmap_for_dma(address, size);
}
