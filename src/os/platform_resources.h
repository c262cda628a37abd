// The memory and register windows that the host driver hands to the firmware.
#pragma once

#include "platform/types.h"

constexpr u32 MAX_DISK_ADAPTERS = 2;
constexpr u32 MAX_MEMORY_REGIONS = 4;
constexpr u32 ADAPTER_BAR_COUNT = 6;
constexpr u32 PCI_CONFIG_COPY_SIZE = 256;

struct disk_adapter_resources {
    void* vaddr;                        // the register window
    void* bar_vaddr[ADAPTER_BAR_COUNT]; // entry 0 is the register window
    bus_address bar_paddr[ADAPTER_BAR_COUNT];
    u32 bar_count;
    u32 board_id;    // subsystem id << 16 | subsystem vendor id
    u8 msix_vectors; // 0 with the legacy line
    u8 pci_config[PCI_CONFIG_COPY_SIZE];
};

enum region_kind : u32 {
    REGION_PLAIN = 0,
    REGION_MANAGEMENT_WINDOW = 2, // shared with the management processor
    REGION_OCSD_TABLE = 3,
};

struct memory_region {
    void* vaddr;
    u32 size;
    bus_address paddr;
    region_kind kind;
};

// All zeros without a cache adapter.
struct cache_adapter_resources {
    u32 mem_size;
    bus_address mem_paddr;
    u32 mem_reserved;
    u32 map_size; // so much of the memory lies at mem_vaddr
    void* mem_vaddr;
    void* reg_vaddr; // mapped and unmapped by the host driver
    bool crash_dump; // the memory tests are to be skipped
    u8 pci_config[PCI_CONFIG_COPY_SIZE];
};

enum platform_flag : u32 {
    PLATFORM_CACHE_MODULE_SUPPORTED = 1,
    PLATFORM_NO_RAC_REGION = 2,
};

struct platform_resources {
    u8 adapter_count;
    u8 region_count;
    u8 adapter_mode; // 1 to 4, or 0 for the default
    disk_adapter_resources adapters[MAX_DISK_ADAPTERS];
    memory_region regions[MAX_MEMORY_REGIONS]; // region 0 is the transfer buffer
    cache_adapter_resources cache_adapter;
    u32 flags;
};

// The host driver's kept copy. The OS layer translates addresses by it, and unmaps its memory at teardown.
extern platform_resources drvr_raid_resource_inf;
// The firmware's copy, which the hardware layer's start-up fills.
extern platform_resources raid_resource_inf;

// Supplied by the host driver. The first call builds the record; what is missing stays zero.
void drvr_get_raid_resource_info(platform_resources& out);
