// The module's heap, virtual memory, and the way to physical memory and device registers.
#pragma once

#include "platform/types.h"

constexpr u32 PAGE_SIZE = 4096;

enum allocation_mode {
    GFP_KERNEL, // may sleep
    GFP_ATOMIC,
};

extern "C" {
// The heap is bounded by the module's `heap_max`. Freeing null is allowed.
void* kmalloc(size_t size, allocation_mode mode);
void* kzalloc(size_t size, allocation_mode mode);
void kfree(void* block);

// Large blocks from outside the heap. All three may sleep.
void* vmalloc(size_t size);
void* vzalloc(size_t size);
void vfree(void* block);

// Lays whole pages of host buffers, given by frame number, side by side. Both may sleep.
void* vmap(const u64* frames, u32 count);
void vunmap(void* range);

// Null when nothing lies there. A device's window can be used only through readl and writel.
void* ioremap(bus_address start, size_t size);
void* ioremap_nocache(bus_address start, size_t size);
void iounmap(void* mapping);
u32 readl(const void* address);
void writel(u32 value, void* address);

// A machine address is the same number as a bus address. Null, or 0, for memory that has none.
void* vmk_MachineToVirtual(bus_address address);
bus_address vmk_VirtualToMachine(const void* pointer);
}
