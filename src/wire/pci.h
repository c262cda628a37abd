// The configuration space of a PCI function.
#pragma once

#include "wire/endian.h"

constexpr u32 PCI_CONFIG_SIZE = 256;
constexpr u32 PCI_BAR_COUNT = 6;
constexpr u16 PCI_VENDOR_CHIPSET = 0x8086;

enum : u16 {
    PCI_COMMAND_MEMORY = 0x0002,
    PCI_COMMAND_MASTER = 0x0004,
    PCI_STATUS_CAPABILITIES = 0x0010,
};

enum : u32 {
    PCI_BAR_TYPE_MASK = 0x6,
    PCI_BAR_TYPE_32 = 0x0,
    PCI_BAR_TYPE_BELOW_1M = 0x2,
    PCI_BAR_TYPE_64 = 0x4,
};

enum : u8 {
    PCI_CAP_MSI = 0x05,
    PCI_CAP_EXPRESS = 0x10,
    PCI_CAP_MSIX = 0x11,
};

enum : u16 {
    PCI_MSI_ENABLE = 0x0001,
    PCI_MSIX_TABLE_SIZE = 0x07FF, // less one
    PCI_MSIX_ENABLE = 0x8000,
};

struct pci_config_header {
    le<u16> vendor;
    le<u16> device;
    le<u16> command;
    le<u16> status;
    u8 revision;
    le<u32, 3> class_code;
    u8 cache_line_size;
    u8 latency_timer;
    u8 header_type;
    u8 self_test;
    le<u32> bar[PCI_BAR_COUNT];
    le<u32> cardbus_pointer;
    le<u16> subsystem_vendor;
    le<u16> subsystem_device;
    le<u32> rom_bar;
    u8 first_capability;
    u8 reserved[7];
    u8 interrupt_line;
    u8 interrupt_pin;
    u8 min_grant;
    u8 max_latency;
};
static_assert(sizeof(pci_config_header) == 64 && offsetof(pci_config_header, first_capability) == 0x34);

struct pci_capability {
    u8 id;
    u8 next; // 0 ends the list
    le<u16> control;
};

constexpr u8 PCI_CAP_POWER = 0x01;

struct pci_power_capability {
    pci_capability header; // its `control` holds the capabilities
    le<u16> control_status;
    u8 bridge_support;
    u8 data;
};
static_assert(sizeof(pci_power_capability) == 8);

struct pci_express_capability {
    pci_capability header; // its `control` holds the capabilities
    le<u32> device_capabilities;
    le<u16> device_control;
    le<u16> device_status;
    le<u32> link_capabilities;
    le<u16> link_control;
    le<u16> link_status;
};
static_assert(sizeof(pci_express_capability) == 20);
