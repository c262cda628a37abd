// PCI functions and their drivers.
#pragma once

#include "platform/types.h"

constexpr u32 PCI_RESOURCE_COUNT = 12;

struct pci_resource {
    bus_address start;
    bus_address end; // the last byte; both are 0 for a resource that the function lacks
    bool is_memory;
};

struct pci_device_id {
    u16 vendor; // 0 ends a table
    u16 device;
    u16 subsystem_vendor;
    u16 subsystem_device;

    bool operator==(const pci_device_id&) const = default;
};

struct pci_dev {
    pci_device_id id;
    u16 domain;
    u8 bus;
    u8 devfn;
    u32 irq; // the legacy line, or the vector while MSI is enabled
    pci_resource resource[PCI_RESOURCE_COUNT];
    bool is_busmaster;
    bool msi_enabled;
    bool msix_enabled;
    void* driver_data;
};

struct pci_driver {
    const char* name;
    const pci_device_id* id_table;
    int (*probe)(pci_dev* device, const pci_device_id* id);
    void (*remove)(pci_dev* device);
    int (*suspend)(pci_dev* device, u32 power_state);
    int (*resume)(pci_dev* device);
    void (*shutdown)(pci_dev* device);
};

struct msix_entry {
    u16 vector; // filled in by pci_enable_msix
    u16 entry;
};

extern "C" {
// Probes every matching function that has no driver. A probe that fails does not fail the registration.
int pci_register_driver(const pci_driver* driver);
void pci_unregister_driver(const pci_driver* driver);

// Takes a reference, which pci_dev_put gives back.
pci_dev* pci_get_device(const pci_device_id* id);
void pci_dev_put(pci_dev* device);

int pci_enable_device(pci_dev* device);
void pci_disable_device(pci_dev* device);
void pci_set_master(pci_dev* device);
int pci_request_regions(pci_dev* device, const char* name);
void pci_release_regions(pci_dev* device);
int pci_set_dma_mask(pci_dev* device, u64 mask);

// The offsets and bits of the configuration space are in wire/pci.h.
u8 pci_read_config_byte(pci_dev* device, u32 offset);
u16 pci_read_config_word(pci_dev* device, u32 offset);
u32 pci_read_config_dword(pci_dev* device, u32 offset);
void pci_write_config_word(pci_dev* device, u32 offset, u16 value);
u32 pci_find_capability(pci_dev* device, u8 capability); // its offset, or 0

int pci_enable_msi(pci_dev* device);
void pci_disable_msi(pci_dev* device);
// 0 when enabled; a positive answer says how many vectors could be had instead.
int pci_enable_msix(pci_dev* device, msix_entry* entries, u32 count);
void pci_disable_msix(pci_dev* device);
}
