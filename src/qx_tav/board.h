// Which boards the driver serves, and how it tells them apart.
#pragma once

#include "build_settings.h"
#include "platform/pci.h"
#include "wire/cache_adapter.h"

enum board_subsystem : u16 {
    SUBSYSTEM_SAS_A = 0x0045,
    SUBSYSTEM_SAS_B = 0x0047,
    SUBSYSTEM_SATA_A = 0x0048,
    SUBSYSTEM_SATA_B = 0x006C,
    SUBSYSTEM_SATA_C = 0x0084,
    SUBSYSTEM_CACHE = CACHE_ADAPTER_DEVICE,
};

// A SAS adapter that still carries its chip maker's id.
constexpr u16 PCI_VENDOR_SAS_CHIP = 0x1000;

constexpr pci_device_id CACHE_ADAPTER_ID = {BUILD_PCI_VENDOR_ID, SUBSYSTEM_CACHE, BUILD_PCI_VENDOR_ID, SUBSYSTEM_CACHE};

constexpr u32 board_id_of(const pci_dev& device)
{
    return u32{device.id.subsystem_device} << 16 | device.id.subsystem_vendor;
}

constexpr bool is_own_board(const pci_dev& device, board_subsystem subsystem)
{
    return device.id.subsystem_vendor == BUILD_PCI_VENDOR_ID && device.id.subsystem_device == subsystem;
}

constexpr bool is_sas_adapter(const pci_dev& device)
{
    return is_own_board(device, SUBSYSTEM_SAS_A) || is_own_board(device, SUBSYSTEM_SAS_B) ||
           device.id.subsystem_vendor == PCI_VENDOR_SAS_CHIP;
}

constexpr bool is_sata_adapter(const pci_dev& device)
{
    return is_own_board(device, SUBSYSTEM_SATA_A) || is_own_board(device, SUBSYSTEM_SATA_B) ||
           is_own_board(device, SUBSYSTEM_SATA_C);
}

constexpr bool is_disk_adapter(const pci_dev& device)
{
    return is_sas_adapter(device) || is_sata_adapter(device);
}

constexpr bool is_cache_adapter(const pci_dev& device)
{
    return is_own_board(device, SUBSYSTEM_CACHE);
}
