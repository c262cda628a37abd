// Address translation through the platform's memory regions, and mappings of host buffers.
#include "os/address.h"

#include "log/log.h"
#include "os/platform_resources.h"
#include "platform/cpu.h"

#include <span>

namespace {

std::span<const memory_region> regions()
{
    return {drvr_raid_resource_inf.regions, drvr_raid_resource_inf.region_count};
}

u64 first_frame(const scatterlist& piece)
{
    return piece.address / PAGE_SIZE;
}

u32 frame_count(const scatterlist& piece)
{
    return piece.length == 0 ? 0 : (piece.address + piece.length - 1) / PAGE_SIZE - first_frame(piece) + 1;
}

} // namespace

bus_address OS_virt_to_phys(const void* pointer)
{
    for (const memory_region& region : regions()) {
        uintptr_t offset = reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(region.vaddr);
        if (offset < region.size)
            return region.paddr + offset;
    }
    UART_Print("tav: OS_virt_to_phys: No match found for virt_addr 0x%p\n", pointer);
    return 0;
}

void* OS_phys_to_virt(bus_address address)
{
    for (const memory_region& region : regions()) {
        bus_address offset = address - region.paddr;
        if (offset < region.size)
            return static_cast<u8*>(region.vaddr) + offset;
    }
    UART_Print("tav: OS_phys_to_virt: No match found for phys_addr 0x%016llx\n", address);
    return nullptr;
}

bus_address OS_GetPhysicalAddress(const void* pointer)
{
    return OS_virt_to_phys(pointer);
}

bus_address OS_SetCissBufferPhysAddr(const void* pointer)
{
    return vmk_VirtualToMachine(pointer);
}

void* OS_GetCissBufferVirtAddrBuffer(const scatterlist* pieces, u32 count)
{
    if (count == 0)
        return nullptr;
    if (count == 1 || irqs_disabled())
        return vmk_MachineToVirtual(pieces[0].address);

    u32 total = 0;
    for (const scatterlist& piece : std::span(pieces, count))
        total += frame_count(piece);
    auto* frames = static_cast<u64*>(kmalloc(total * sizeof(u64), GFP_KERNEL));
    if (frames == nullptr) {
        printk("%s: Could not get page memory\n", __func__);
        return nullptr;
    }

    u64* next = frames;
    for (const scatterlist& piece : std::span(pieces, count)) {
        for (u32 i = 0; i < frame_count(piece); i++)
            *next++ = first_frame(piece) + i;
    }
    auto* range = static_cast<u8*>(vmap(frames, total));
    kfree(frames);
    return range == nullptr ? nullptr : range + pieces[0].address % PAGE_SIZE;
}

void OS_FreeCissBufferVirtAddrBuffer(void* buffer, bool mapped)
{
    if (buffer != nullptr && mapped && !irqs_disabled())
        vunmap(static_cast<u8*>(buffer) - reinterpret_cast<uintptr_t>(buffer) % PAGE_SIZE);
}
