// The mappings and register accesses of platform/memory.h.
#include "sim/kernel/address_space.h"

#include "sim/kernel/heap.h"
#include "sim/kernel/scheduler.h"

#include <algorithm>
#include <sys/mman.h>

namespace sim {
namespace {

// Two records carry the address space. `placed_` and the bus hold real memory under its bus
// address, and reserve, add_memory_window and place fill both together. `windows_` holds device
// registers, which have an address but no memory behind them: map_physical answers with
// inaccessible pages, and readl and writel look the pointer up again to find the function and the
// register. The members take no lock themselves; the kernel calls at the end take it for them, and
// an unmapping call must name a mapping that is still recorded.
constexpr Duration REGISTER_ACCESS_TIME = 100ns;
constexpr bus_address WINDOW_SPACING = 0x10'0000;
constexpr u32 NOBODY_ANSWERS = 0xFFFFFFFF;

// The subtraction is unsigned, so a pointer below the range wraps round to a huge offset. One
// comparison with the size therefore tests both ends.
size_t offset_in(std::span<const u8> range, const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(range.data());
}

} // namespace

std::span<u8> AddressSpace::reserve(bus_address start, size_t size)
{
    // The list owns the pages for as long as the address space lives, so the span handed out stays
    // good.
    Pages& pages = reserved_.emplace_back(size, Pages::Private);
    // The module's buffers there are reached all over, as a transfer buffer is.
    pages.ask_for_huge_pages();
    std::span<u8> memory = pages.bytes();
    bus_.attach(start, memory);
    bus_.open_for_dma(start, size);
    placed_[start] = memory;
    return memory;
}

bus_address AddressSpace::add_window(PciFunction& function, u32 window)
{
    const size_t size = function.description().window_sizes[window];
    windows_.push_back({function, window, next_window_, size});
    // Rounds up past the window's end, so that each window starts on a multiple of the spacing:
    // 0x4000 bytes take up 0x10'0000, and exactly 0x10'0000 bytes take up 0x20'0000.
    next_window_ += (size / WINDOW_SPACING + 1) * WINDOW_SPACING;
    return windows_.back().start;
}

bus_address AddressSpace::add_memory_window(std::span<u8> memory)
{
    // Rounds up to a multiple of the size, which must not be 0. With 0x40'0010'0000 next and a
    // size of 0x40'0000, the window starts at 0x40'0040'0000.
    const bus_address start = (next_memory_window_ + memory.size() - 1) / memory.size() * memory.size();
    next_memory_window_ = start + memory.size();
    bus_.attach(start, memory);
    bus_.open_for_dma(start, memory.size());
    placed_[start] = memory;
    return start;
}

bus_address AddressSpace::place(std::span<u8> memory, bool high)
{
    Zone& zone = high ? high_ : low_;
    // The bus address keeps the pointer's offset within its page, so page boundaries fall at the
    // same bytes on both sides.
    const size_t offset = reinterpret_cast<uintptr_t>(memory.data()) % PAGE_SIZE;
    // Leaves at least one whole page free behind the memory. With 4 KiB pages, 0x200 bytes at
    // offset 0xF00 touch two pages and take three.
    const size_t span_with_gap = ((offset + memory.size()) / PAGE_SIZE + 2) * PAGE_SIZE;
    for (bus_address tried = 0; tried < zone.end - zone.start; tried += span_with_gap) {
        if (zone.next + span_with_gap > zone.end)
            zone.next = zone.start;
        // The zone moves on even when this place turns out to be taken, so the next try, or the
        // next call, starts behind it.
        const bus_address start = std::exchange(zone.next, zone.next + span_with_gap);
        if (bus_.is_vacant(start, span_with_gap)) {
            bus_.attach(start + offset, memory);
            placed_[start + offset] = memory;
            return start + offset;
        }
    }
    fault("the physical address space is full");
}

void AddressSpace::remove(bus_address address)
{
    // The address must be a key of `placed_`, the very start of the memory: the size to detach
    // comes from the entry taken out.
    bus_.detach(address, placed_.extract(address).mapped().size());
}

// Takes a pointer to any byte of placed memory, and answers 0 for all other pointers. Memory
// placed more than once, as by place and then map_for_dma, answers with its lowest address,
// because the map is ordered.
bus_address AddressSpace::address_of(const void* pointer) const
{
    for (const auto& [address, memory] : placed_) {
        if (offset_in(memory, pointer) < memory.size())
            return address + offset_in(memory, pointer);
    }
    return 0;
}

bus_address AddressSpace::map_for_dma(std::span<u8> memory, bool high)
{
    const bus_address address = place(memory, high);
    bus_.open_for_dma(address, memory.size());
    dma_mappings_[address] = memory.size();
    return address;
}

void AddressSpace::unmap_for_dma(bus_address address, size_t size)
{
    // The size has to match the one given at mapping, so a mapping cannot be undone in parts.
    auto mapping = dma_mappings_.extract(address);
    if (!mapping || mapping.mapped() != size)
        fault("no DMA mapping of %zu bytes lies at 0x%llx", size, address);
    remove(address);
}

void* AddressSpace::map_physical(bus_address start, size_t size)
{
    for (const Window& window : windows_) {
        if (start >= window.start && start + size <= window.start + window.size) {
            // These pages only supply unique addresses by which mapping_at can recognise the
            // mapping.
            auto addresses = std::make_unique<Pages>(size, Pages::Inaccessible);
            // Braces initialise from left to right, so the range is read before the pointer is
            // moved away.
            physical_mappings_.push_back({addresses->bytes(), start, &window, std::move(addresses)});
            return physical_mappings_.back().range.data();
        }
    }
    for (const auto& [address, memory] : placed_) {
        if (size > 0 && start >= address && start + size <= address + memory.size()) {
            // Memory is handed out directly, so mapping it twice can give the same pointer twice.
            physical_mappings_.push_back({memory.subspan(start - address, size), start, nullptr, nullptr});
            return physical_mappings_.back().range.data();
        }
    }
    return nullptr;
}

// As the page tables of a real kernel do, this takes any address in the mapping's first page.
void AddressSpace::unmap_physical(void* mapping)
{
    // Searches from the newest, so that of several mappings with the same pointer the last one
    // made goes first.
    auto found = std::find_if(physical_mappings_.rbegin(), physical_mappings_.rend(),
                              [&](const auto& candidate) { return offset_in(candidate.range, mapping) < PAGE_SIZE; });
    if (found == physical_mappings_.rend())
        fault("iounmap of what is not mapped");
    // The base of a reverse iterator lies one element further on, hence the step before the
    // conversion.
    physical_mappings_.erase(std::next(found).base());
}

void* AddressSpace::map_pages(std::span<const u64> frames)
{
    auto range = std::make_unique<Pages>(frames.size() * PAGE_SIZE, Pages::Inaccessible);
    u8* place = range->data();
    for (u64 frame : frames) {
        u8* page = bus_.pointer_to(frame * PAGE_SIZE);
        if (!page)
            fault("vmap of frame 0x%llx, where no memory lies", frame);
        // An old size of 0 makes Linux map the page a second time instead of moving it, which
        // needs a shared mapping. Both addresses then show the same bytes. On failure `range`
        // still owns the whole area and unmaps it.
        if (mremap(page, 0, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, place) == MAP_FAILED)
            return nullptr;
        place += PAGE_SIZE;
    }
    void* start = range->data();
    // The start is the key, so unmap_pages accepts no other address within the range.
    page_mappings_[start] = std::move(range);
    return start;
}

void AddressSpace::unmap_pages(void* range)
{
    if (page_mappings_.erase(range) == 0)
        fault("vunmap of what is not mapped");
}

const AddressSpace::PhysicalMapping& AddressSpace::mapping_at(const void* address) const
{
    for (const PhysicalMapping& mapping : physical_mappings_) {
        // Alignment counts from the start of the mapping. Where mappings of memory overlap, any
        // match will do, since the access then goes through the pointer itself.
        const size_t offset = offset_in(mapping.range, address);
        if (offset < mapping.range.size() && offset % sizeof(u32) == 0)
            return mapping;
    }
    fault("a register access that is unaligned or outside every mapping");
}

u32 AddressSpace::read_register(const void* address)
{
    const auto& [range, start, window, addresses] = mapping_at(address);
    if (!window)
        return *static_cast<const u32*>(address);
    // As on a real PCI bus, a function whose memory decoding is off does not respond: reads give
    // all ones, and write_register drops the value silently.
    if (!(window->function.header().command & PCI_COMMAND_MEMORY))
        return NOBODY_ANSWERS;
    // The offset counts from the window, not from the mapping: for a window at 0xF000'0000 mapped
    // from 0xF000'1000, a pointer 0x1C into the mapping reads register 0x101C.
    return window->function.read_register(window->number, start - window->start + offset_in(range, address));
}

void AddressSpace::write_register(void* address, u32 value)
{
    const auto& [range, start, window, addresses] = mapping_at(address);
    if (!window)
        *static_cast<u32*>(address) = value;
    else if (window->function.header().command & PCI_COMMAND_MEMORY)
        window->function.write_register(window->number, start - window->start + offset_in(range, address), value);
}

void AddressSpace::report(Leftovers& leftovers) const
{
    for (const auto& [address, size] : dma_mappings_)
        leftovers.push_back("a DMA mapping of " + std::to_string(size) + " bytes");
    for (const PhysicalMapping& mapping : physical_mappings_)
        leftovers.push_back("an ioremap of " + std::to_string(mapping.range.size()) + " bytes");
    leftovers.insert(leftovers.end(), page_mappings_.size(), "a vmap");
}

} // namespace sim

using sim::AddressSpace;
using sim::KernelLock;
using sim::Scheduler;

void* vmap(const u64* frames, u32 count)
{
    sim::might_sleep("vmap");
    KernelLock lock;
    // A refusal by the heap looks to the caller like a mapping that failed: both give null.
    return sim::Heap::instance().refuses_request() ? nullptr : AddressSpace::instance().map_pages({frames, count});
}

void vunmap(void* range)
{
    sim::might_sleep("vunmap");
    KernelLock lock;
    AddressSpace::instance().unmap_pages(range);
}

void* ioremap(bus_address start, size_t size)
{
    sim::might_sleep("ioremap");
    KernelLock lock;
    return sim::Heap::instance().refuses_request() ? nullptr : AddressSpace::instance().map_physical(start, size);
}

void* ioremap_nocache(bus_address start, size_t size)
{
    return ioremap(start, size);
}

void iounmap(void* mapping)
{
    sim::might_sleep("iounmap");
    KernelLock lock;
    AddressSpace::instance().unmap_physical(mapping);
}

u32 readl(const void* address)
{
    // This call and the next can hand the CPU to another context, so they come before the lock and
    // not under it.
    Scheduler::switch_point();
    // Polling thus moves the clock. At 100 ns a read, a fiber's slice of 50 us is used up after
    // about 500 reads, and then others run.
    Scheduler::instance().spend(sim::REGISTER_ACCESS_TIME);
    KernelLock lock;
    return AddressSpace::instance().read_register(address);
}

void writel(u32 value, void* address)
{
    Scheduler::switch_point();
    Scheduler::instance().spend(sim::REGISTER_ACCESS_TIME);
    KernelLock lock;
    AddressSpace::instance().write_register(address, value);
}

void* vmk_MachineToVirtual(bus_address address)
{
    KernelLock lock;
    return AddressSpace::instance().bus().pointer_to(address);
}

bus_address vmk_VirtualToMachine(const void* pointer)
{
    // Searches `placed_` and not the bus, so 0 means that the pointer lies in no placed memory.
    KernelLock lock;
    return AddressSpace::instance().address_of(pointer);
}
