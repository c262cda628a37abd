// Builds the platform resource record from the SMBIOS tables, the option ROM's block and what the probe has mapped.
// Memory that cannot be mapped is left out of the record.
#include "os/platform_resources.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/smbios.h"
#include "util/bits.h"
#include "wire/option_rom.h"
#include "wire/pci.h"

namespace {

constexpr physical_range DEFAULT_TRANSFER_BUFFER = {0x4000'0000, 64 * MIB};
constexpr u32 LARGEST_MANAGEMENT_WINDOW = 32767;
constexpr u32 SMALLEST_OCSD_TABLE = 160;
constexpr u32 LARGEST_OCSD_TABLE = 255;
constexpr u32 LARGEST_CACHE_MEMORY = 512 * MIB;
constexpr u32 LARGEST_CACHE_MAPPING = 4 * MIB;
constexpr char BUILDER[] = "drvr_get_raid_resource_info";

void qxtav_fill_out_pci_config_space(const ctlr_info& h, u8 (&copy)[PCI_CONFIG_COPY_SIZE])
{
    for (u32 offset = 0; offset < PCI_CONFIG_COPY_SIZE; offset++)
        copy[offset] = pci_read_config_byte(h.pdev, offset);
}

void describe_disk_adapter(platform_resources& record, const ctlr_info& h)
{
    disk_adapter_resources& adapter = record.adapters[record.adapter_count++];
    adapter.vaddr = adapter.bar_vaddr[0] = h.vaddr;
    adapter.bar_paddr[0] = h.paddr;
    adapter.bar_count = 1;
    adapter.board_id = h.board_id;
    qxtav_fill_out_pci_config_space(h, adapter.pci_config);
    if (h.msix_count >= 2) {
        adapter.msix_vectors = static_cast<u8>(h.msix_count);
        printk("qxtav: using %d msix vectors\n", h.msix_count);
    }
}

bool add_region(platform_resources& record, physical_range range, region_kind kind)
{
    void* mapping = (kind == REGION_OCSD_TABLE ? ioremap_nocache : ioremap)(range.address, range.size);
    if (mapping)
        record.regions[record.region_count++] = {mapping, range.size, range.address, kind};
    return mapping != nullptr;
}

void add_option_rom_region(platform_resources& record, const optrom_region& region, region_kind kind, u32 smallest,
                           u32 largest)
{
    if (region.size >= smallest && region.size <= largest && region.address != 0 && region.address <= DMA_MASK_32)
        add_region(record, {region.address, region.size}, kind);
}

physical_range find_transfer_buffer()
{
    const std::optional<physical_range> offered = qxtav_smbios_get_raid_resources("$XFB");
    if (!offered)
        printk("xfer buffer is not available!!!\n");
    if (!offered || offered->size < DEFAULT_TRANSFER_BUFFER.size)
        return DEFAULT_TRANSFER_BUFFER;
    QxDebugPrint(0, "%s: mem_phys_addr is 0x%llx after setting to locxfb of 0x%llx\n", BUILDER, offered->address,
                 offered->address);
    return *offered;
}

void describe_regions(platform_resources& record)
{
    const std::optional<physical_range> rac = qxtav_smbios_get_raid_resources("$RAC");
    // Region 0 is the transfer buffer even when it is empty.
    if (!add_region(record, find_transfer_buffer(), REGION_PLAIN))
        record.region_count = 1;
    if (!rac || (rac->size != 0 && !add_region(record, *rac, REGION_PLAIN)))
        record.flags |= PLATFORM_NO_RAC_REGION;

    const auto* block = static_cast<const optrom_info*>(record.regions[0].vaddr);
    if (!block || block->magic != OPTROM_MAGIC)
        return;
    add_option_rom_region(record, block->management_window, REGION_MANAGEMENT_WINDOW, 1, LARGEST_MANAGEMENT_WINDOW);
    add_option_rom_region(record, view_as<optrom_region>(block->ocsd_control), REGION_OCSD_TABLE, SMALLEST_OCSD_TABLE,
                          LARGEST_OCSD_TABLE);
}

std::optional<physical_range> find_cache_memory(pci_dev& device)
{
    const pci_resource& bar = device.resource[0];
    const u32 size = bar.start == 0 && bar.end == 0 ? 0 : static_cast<u32>(bar.end - bar.start + 1);
    switch (pci_read_config_dword(&device, offsetof(pci_config_header, bar)) & PCI_BAR_TYPE_MASK) {
    case PCI_BAR_TYPE_32:
    case PCI_BAR_TYPE_BELOW_1M:
        printk("qxtav: Write Cache: 32bit memory BAR\n");
        return physical_range{bar.start | device.resource[1].start << 32, size};
    case PCI_BAR_TYPE_64:
        printk("qxtav: Write Cache: 64bit memory BAR\n");
        return physical_range{bar.start, size};
    default:
        printk("qxtav: base address is invalid\n");
        return std::nullopt;
    }
}

// False when the module must do without it.
bool describe_cache_adapter(cache_adapter_resources& cache, const ctlr_info& h)
{
    const std::optional<physical_range> memory = find_cache_memory(*h.pdev);
    if (!memory)
        return false;
    cache.mem_paddr = memory->address;
    cache.mem_size = min(memory->size, LARGEST_CACHE_MEMORY);
    cache.map_size = min(memory->size, LARGEST_CACHE_MAPPING);
    cache.mem_vaddr = ioremap(cache.mem_paddr, cache.map_size);
    if (cache.mem_vaddr)
        QxDebugPrint(0, "%s: setting cache_hba_number to %d, mem_virt_addr is 0x%p AFTER finding cache adapter h=%p\n",
                     BUILDER, h.ctlr, cache.mem_vaddr, &h);
    else
        printk("qxtav: %s: Could not ioremap write cache, deactivating.\n", BUILDER);
    cache.reg_vaddr = h.vaddr;
    qxtav_fill_out_pci_config_space(h, cache.pci_config);
    return cache.mem_vaddr != nullptr;
}

void build(platform_resources& record)
{
    describe_disk_adapter(record, *disk_h_ptr);
    describe_regions(record);
    found_cache_adapter = found_cache_adapter && describe_cache_adapter(record.cache_adapter, *cache_h_ptr);
    if (found_cache_adapter && qxtav_smbios_check_cache_module_support())
        record.flags |= PLATFORM_CACHE_MODULE_SUPPORTED;
}

} // namespace

void drvr_get_raid_resource_info(platform_resources& out)
{
    if (drvr_raid_resource_inf.adapter_count == 0)
        build(drvr_raid_resource_inf);
    out = drvr_raid_resource_inf;
}
