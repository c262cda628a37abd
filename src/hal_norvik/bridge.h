// The controller's PCI identity and link, from the copies of the configuration spaces taken at the probe.
#pragma once

#include "wire/pci.h"

struct pcie_link_info {
    u32 device_capabilities;
    u16 device_control;
    u16 device_status;
    u32 link_capabilities;
    u16 link_control;
    u16 link_status;
};

// The fields of a capability that the function lacks are zero.
struct bridge_info {
    u16 vendor_id;
    u16 device_id;
    u16 command;
    u16 status;
    u8 revision_id;
    u8 programming_interface;
    u8 subclass;
    u8 class_code;
    u16 subsystem_vendor_id;
    u16 subsystem_id;

    u8 power_capability_id;
    u16 power_capabilities;
    u16 power_control_status;
    u8 power_data;

    u8 pcie_capability_id;
    u16 pcie_capabilities;
    pcie_link_info pcie;

    pcie_link_info cache_adapter_pcie;
};

void HAL_API_Bridge_GetInfo(bridge_info& info);

// The board id: subsystem id << 16 | subsystem vendor id.
u32 GetPCISubsystemID();
// Device id << 16 | vendor id.
u32 GetPCIDeviceID();

// Of PCI_CONFIG_SIZE bytes. 0 when there is no such capability.
u8 pci_get_capability_offset(const u8* config, u8 capability_id);

// Speed 1 is 2.5 GT/s, 2 is 5 GT/s, 3 is 8 GT/s. De-emphasis 1 is -3.5 dB, 0 is -6 dB.
void SetInitPCIParams(u32 speed, u32 de_emphasis);
// 0, or -1 while no speed has been stored.
s32 GetInitPCIParams(u32& speed, u32& de_emphasis);

// Host memory needs no window here, so a transfer is a plain copy. All return 0.
u32 HAL_API_Bridge_Init();
u32 HAL_API_Bridge_GetHostXferWindow();
u32 HAL_API_Bridge_HostXfer(void* destination, const void* source, u32 length);
