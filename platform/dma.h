// Memory that a device may read and write. Any other access by a device stops the host.
#pragma once

#include "platform/memory.h"

struct pci_dev;

enum dma_direction : u8 {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

constexpr u64 DMA_MASK_32 = 0xFFFFFFFF;
constexpr u64 DMA_MASK_64 = ~u64{0};

// One piece of a buffer that lies scattered in the host's memory.
struct scatterlist {
    bus_address address;
    u32 length;
};

extern "C" {
// Page-aligned and not cleared. None of these sleeps.
void* dma_alloc_coherent(pci_dev* device, size_t size, bus_address* address);
void dma_free_coherent(pci_dev* device, size_t size, void* block, bus_address address);

// 0 when the buffer cannot be mapped.
bus_address dma_map_single(pci_dev* device, void* buffer, size_t size, dma_direction direction);
void dma_unmap_single(pci_dev* device, bus_address address, size_t size, dma_direction direction);
}
