#include "hal_norvik/bridge.h"

#include "os/platform_resources.h"
#include "platform/string.h"

namespace {

constexpr u32 NOT_READ_YET = 0xFFFF;

// Written without a lock: a race only repeats the same read.
u32 cached_subsys_id = NOT_READ_YET;
u32 cached_device_id = NOT_READ_YET;

u32 init_link_speed;
u32 init_de_emphasis;

// Null also for a capability that would reach beyond the configuration space.
template <typename Capability>
const Capability* find_capability(const u8* config, u8 id)
{
    const u8 offset = pci_get_capability_offset(config, id);
    if (offset == 0 || offset + sizeof(Capability) > PCI_CONFIG_SIZE)
        return nullptr;
    return &view_as<Capability>(config + offset);
}

pcie_link_info link_of(const pci_express_capability& express)
{
    return {express.device_capabilities, express.device_control, express.device_status,
            express.link_capabilities,   express.link_control,   express.link_status};
}

void copy_identity(bridge_info& info, const pci_config_header& header)
{
    info.vendor_id = header.vendor;
    info.device_id = header.device;
    info.command = header.command;
    info.status = header.status;
    info.revision_id = header.revision;
    info.programming_interface = static_cast<u8>(header.class_code);
    info.subclass = static_cast<u8>(header.class_code >> 8);
    info.class_code = static_cast<u8>(header.class_code >> 16);
    info.subsystem_vendor_id = header.subsystem_vendor;
    info.subsystem_id = header.subsystem_device;
}

} // namespace

u8 pci_get_capability_offset(const u8* config, u8 capability_id)
{
    const auto& header = view_as<pci_config_header>(config);
    if ((header.status & PCI_STATUS_CAPABILITIES) == 0)
        return 0;

    // No list is longer than this, unless it runs in a circle.
    constexpr u32 MOST_CAPABILITIES = PCI_CONFIG_SIZE / sizeof(pci_capability);
    u8 offset = header.first_capability;
    for (u32 seen = 0; seen < MOST_CAPABILITIES; seen++) {
        if (offset < sizeof(header) || offset + sizeof(pci_capability) > PCI_CONFIG_SIZE)
            break;
        const auto& capability = view_as<pci_capability>(config + offset);
        if (capability.id == capability_id)
            return offset;
        offset = capability.next;
    }
    return 0;
}

void HAL_API_Bridge_GetInfo(bridge_info& info)
{
    const u8* config = raid_resource_inf.adapters[0].pci_config;
    info = {};
    copy_identity(info, view_as<pci_config_header>(config));

    if (const auto* power = find_capability<pci_power_capability>(config, PCI_CAP_POWER)) {
        info.power_capability_id = power->header.id;
        info.power_capabilities = power->header.control;
        info.power_control_status = power->control_status;
        info.power_data = power->data;
    }
    if (const auto* express = find_capability<pci_express_capability>(config, PCI_CAP_EXPRESS)) {
        info.pcie_capability_id = express->header.id;
        info.pcie_capabilities = express->header.control;
        info.pcie = link_of(*express);
    }

    const u8* cache_config = raid_resource_inf.cache_adapter.pci_config;
    if (const auto* express = find_capability<pci_express_capability>(cache_config, PCI_CAP_EXPRESS))
        info.cache_adapter_pcie = link_of(*express);
}

u32 GetPCISubsystemID()
{
    if (cached_subsys_id == NOT_READ_YET) {
        bridge_info info;
        HAL_API_Bridge_GetInfo(info);
        cached_subsys_id = u32{info.subsystem_id} << 16 | info.subsystem_vendor_id;
    }
    return cached_subsys_id;
}

u32 GetPCIDeviceID()
{
    if (cached_device_id == NOT_READ_YET) {
        bridge_info info;
        HAL_API_Bridge_GetInfo(info);
        cached_device_id = u32{info.device_id} << 16 | info.vendor_id;
    }
    return cached_device_id;
}

void SetInitPCIParams(u32 speed, u32 de_emphasis)
{
    init_link_speed = speed;
    init_de_emphasis = de_emphasis;
}

s32 GetInitPCIParams(u32& speed, u32& de_emphasis)
{
    speed = init_link_speed;
    de_emphasis = init_de_emphasis;
    return speed == 0 ? -1 : 0;
}

u32 HAL_API_Bridge_Init()
{
    return 0;
}

u32 HAL_API_Bridge_GetHostXferWindow()
{
    return 0;
}

u32 HAL_API_Bridge_HostXfer(void* destination, const void* source, u32 length)
{
    vmk_Memcpy(destination, source, length);
    return 0;
}
