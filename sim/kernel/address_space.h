// The kernel's use of the physical address space: reserved memory, device windows, and every mapping of a module.
#pragma once

#include "sim/devices/pages.h"
#include "sim/devices/pci_function.h"
#include "sim/kernel/service.h"

#include <list>
#include <map>

namespace sim {

class AddressSpace : public Service<AddressSpace>, public std::enable_shared_from_this<AddressSpace> {
public:
    Bus& bus() { return bus_; }

    // Memory that the server has set aside at a fixed place. It is always open to devices.
    std::span<u8> reserve(bus_address start, size_t size);
    // Answers where the window now lies.
    bus_address add_window(PciFunction& function, u32 window);
    // A window of plain memory, above 4 GiB and aligned to its size: open to devices, and mapped by ioremap directly.
    bus_address add_memory_window(std::span<u8> memory);

    // Gives memory an address of its own, apart from all others, below or above 4 GiB. It stays closed to devices.
    bus_address place(std::span<u8> memory, bool high);
    void remove(bus_address address);
    bus_address address_of(const void* pointer) const;

    bus_address map_for_dma(std::span<u8> memory, bool high);
    void unmap_for_dma(bus_address address, size_t size);
    void* map_physical(bus_address start, size_t size);
    void unmap_physical(void* mapping);
    void* map_pages(std::span<const u64> frames);
    void unmap_pages(void* range);

    u32 read_register(const void* address);
    void write_register(void* address, u32 value);

    void report(Leftovers& leftovers) const;

private:
    struct Window {
        PciFunction& function;
        u32 number;
        bus_address start;
        size_t size;
    };

    struct PhysicalMapping {
        std::span<u8> range;
        bus_address start;
        const Window* window;             // null for memory
        std::unique_ptr<Pages> addresses; // of a window: any access but through readl and writel crashes
    };

    // Addresses are handed out in a circle, so that a stale one stays unmapped for as long as can be.
    struct Zone {
        bus_address start;
        bus_address end;
        bus_address next = start;
    };

    const PhysicalMapping& mapping_at(const void* address) const;

    Bus bus_;
    std::list<Pages> reserved_;
    std::list<Window> windows_;
    bus_address next_window_ = 0xF000'0000;
    bus_address next_memory_window_ = 0x40'0000'0000;
    Zone low_{0x8000'0000, 0xE000'0000};
    Zone high_{0x20'0000'0000, 0x24'0000'0000};
    std::map<bus_address, std::span<u8>> placed_;
    std::map<bus_address, size_t> dma_mappings_;
    std::vector<PhysicalMapping> physical_mappings_;
    std::map<void*, std::unique_ptr<Pages>> page_mappings_;
};

} // namespace sim
