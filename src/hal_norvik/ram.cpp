#include "hal_norvik/ram.h"

#include "os/platform_resources.h"
#include "util/bits.h"

optrom_info* optrom_passed_info;
bool log_ecc_error;

namespace {

constexpr u16 HOST_MEMORY_WIDTH = 64;
constexpr u8 TRANSFER_BUFFER = 0;
constexpr u8 READ_CACHE_REGION = 1;

ram_region_info describe(const memory_region& region, u32 flags)
{
    return {.address = static_cast<u8*>(region.vaddr),
            .size_kib = region.size / KIB,
            .flags = flags,
            .width = HOST_MEMORY_WIDTH};
}

ram_region_info describe_host_region(u8 index)
{
    const memory_region& region = raid_resource_inf.regions[index];
    if (index == TRANSFER_BUFFER)
        return describe(region, 0);
    if (region.kind == REGION_MANAGEMENT_WINDOW)
        return describe(region, RAM_REGION_MANAGEMENT);
    if (region.kind == REGION_OCSD_TABLE)
        return describe(region, RAM_REGION_OCSD);
    if (index != READ_CACHE_REGION)
        return {};

    ram_region_info info = describe(region, 0);
    info.physical_address = region.paddr;
    return info;
}

} // namespace

// The firmware does not drive a cache adapter yet, so the adapter's region is described as empty.
u32 HAL_API_RAM_GetMemInfo(u8 index, u8& count, ram_region_info& info)
{
    const u8 host_regions = raid_resource_inf.region_count;
    count = host_regions + (raid_resource_inf.cache_adapter.mem_size != 0 ? 1 : 0);
    info = index < host_regions ? describe_host_region(index) : ram_region_info{};
    return index < count ? 0 : 1;
}

u32 HAL_API_RAM_Init()
{
    return RAM_NO_MODULE;
}

u32 HAL_API_RAM_ECC_Corrupt()
{
    return 0;
}

u32 HAL_API_RAM_Move()
{
    return 0;
}
