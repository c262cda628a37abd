// Regions, vectors, register windows and DMA masks of the three kinds of adapter.
#include "qx_tav/pci_setup.h"

#include "os/feature_flags.h"
#include "qx_tav/board.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/interrupts.h"
#include "util/bits.h"
#include "wire/cache_adapter.h"
#include "wire/pci.h"

namespace {

constexpr u32 AHCI_REGISTER_RESOURCE = 5;

bool found_ahci_adapter; // the SATA adapter has its interrupts; no SAS adapter may join it

bool request_regions(ctlr_info& h, const char* name)
{
    h.regions_requested = pci_request_regions(h.pdev, name) == 0;
    return h.regions_requested;
}

bool choose_dma_mask(ctlr_info& h, const char* caller)
{
    if (pci_set_dma_mask(h.pdev, DMA_MASK_64) == 0) {
        printk("%s: Using 64bit DMA\n", caller);
    } else if (pci_set_dma_mask(h.pdev, DMA_MASK_32) == 0) {
        printk("%s: Using 32bit DMA\n", caller);
    } else {
        printk("no suitable DMA available\n");
        return false;
    }
    return true;
}

const pci_resource* first_memory_resource(const pci_dev& device)
{
    for (const pci_resource& resource : device.resource) {
        if (resource.is_memory)
            return &resource;
    }
    return nullptr;
}

bool map_register_window(ctlr_info& h, const pci_resource& resource)
{
    const u64 page_offset = resource.start % PAGE_SIZE;
    h.paddr = resource.start;
    h.window_mapping = ioremap_nocache(resource.start - page_offset, resource.end - resource.start + 1 + page_offset);
    if (!h.window_mapping) {
        printk("qxtav%d: Cannot map pci memory start[0x%08llx] end[0x%08llx]\n", h.ctlr, resource.start, resource.end);
        return false;
    }
    h.vaddr = static_cast<u8*>(h.window_mapping) + page_offset;
    return true;
}

// 0 for a function without MSI-X.
u32 wanted_msix_vectors(const ctlr_info& h)
{
    const u32 capability = pci_find_capability(h.pdev, PCI_CAP_MSIX);
    if (capability == 0)
        return 0;
    const u16 control = pci_read_config_word(h.pdev, capability + offsetof(pci_capability, control));
    return min(min<u32>((control & PCI_MSIX_TABLE_SIZE) + 1, num_online_cpus()), MAX_VECTORS);
}

// Answers as pci_enable_msix does.
int enable_msix(ctlr_info& h, u32 count)
{
    msix_entry entries[MAX_VECTORS];
    for (u16 i = 0; i < MAX_VECTORS; i++)
        entries[i] = {.vector = 0, .entry = i};
    if (const int answer = pci_enable_msix(h.pdev, entries, count))
        return answer;
    h.msix_vector = true;
    h.msix_count = count;
    for (u32 i = 0; i < count; i++)
        h.intr[i] = entries[i].vector;
    return 0;
}

// ---- The SATA adapter ----

bool enable_sata_msix(ctlr_info& h, const char* caller)
{
    int answer = static_cast<int>(wanted_msix_vectors(h));
    if (answer == 0)
        return false;
    while (answer > 0)
        answer = enable_msix(h, answer);
    if (answer < 0) {
        printk("qxtav: MSI-X init failed %d\n", answer);
        return false;
    }
    QxDebugPrint(0, "%s: msix\n", caller);
    for (u32 i = 0; i < h.msix_count; i++)
        QxDebugPrint(0, "%s: c->intr[%d] = %d\n", caller, i, h.intr[i]);
    return true;
}

void choose_single_vector(ctlr_info& h)
{
    if (pci_find_capability(h.pdev, PCI_CAP_MSI) != 0) {
        h.msi_vector = pci_enable_msi(h.pdev) == 0;
        if (!h.msi_vector)
            printk("qxtav: MSI init failed\n");
    }
    if (!h.msi_vector)
        printk("qxtav%d using IOAPIC\n", h.ctlr);
    h.intr[0] = h.pdev->irq;
}

// The record whose mapping of the SATA adapter's registers is in force. They are mapped once while it lasts.
ctlr_info* sata_window_owner = nullptr;

bool qxsrahci_set_ahci_info(ctlr_info& h)
{
    if (sata_window_owner) {
        QxDebugPrint(0, "%s: already mapped the memory bar, exiting\n", __func__);
        h.paddr = sata_window_owner->paddr;
        h.vaddr = sata_window_owner->vaddr;
        return true;
    }
    const pci_resource& window = h.pdev->resource[AHCI_REGISTER_RESOURCE];
    if (window.start == 0 || window.end == 0) {
        printk("qxtav%d: Cannot get ABAR\n", h.ctlr);
        return false;
    }
    if (!map_register_window(h, window))
        return false;
    sata_window_owner = &h;
    return true;
}

bool qxtav_ahci_pci_init(ctlr_info& h)
{
    if (!h.pdev) {
        printk("qxtav %s: Could not get a pdev.\n", __func__);
        return false;
    }
    QxDebugPrint(0, "%s: pdev[0x%p]\n", __func__, h.pdev);
    printk("qxtav: subsystem vendor id[%x]\n", h.pdev->id.subsystem_vendor);
    printk("qxtav: subsystem device[%x]\n", h.pdev->id.subsystem_device);
    if (!enable_sata_msix(h, __func__))
        choose_single_vector(h);

    return qxsrahci_set_ahci_info(h);
}

bool set_up_sata_adapter(ctlr_info& h, const char* caller)
{
    if (pci_enable_device(h.pdev) != 0)
        printk("%s: pci_enable_device failure", caller);
    pci_set_master(h.pdev);
    if (!request_regions(h, DRIVER_NAME))
        QxDebugPrint(0, "%s: pci_request_regions failure", caller);
    QxDebugPrint(0, "%s: Calling qxtav_ahci_pci_init\n", caller);
    const bool usable = qxtav_ahci_pci_init(h);
    QxDebugPrint(0, "%s: Patsburg  found, calling qxtav_ahci_pci_init\n", caller);
    h.product_name = "R100e";
    QxDebugPrint(0, "%s: Setting access pointer for board id 0x%x\n", caller, h.board_id);
    h.access = qxtav_access;
    return choose_dma_mask(h, caller) && usable;
}

// ---- The SAS adapter ----

bool enable_sas_msix(ctlr_info& h, const char* caller)
{
    int answer = static_cast<int>(wanted_msix_vectors(h));
    if (answer == 0) {
        printk("%s: MSIX not supported on this Dynamic Corvane controller, using IOAPIC\n", caller);
        return false;
    }
    while (answer > 0) {
        printk("%s: number of msix entries is %d\n", caller, answer);
        answer = enable_msix(h, answer);
        if (answer > 0)
            printk("%s: only %d MSI-X vectors available\n", caller, answer);
    }
    if (answer < 0) {
        printk("%s: MSI-X init failed, err %d, using IOAPIC\n", caller, answer);
        printk("%s: Falling back to IOAPIC\n", caller);
        return false;
    }
    for (u32 i = 0; i < h.msix_count; i++)
        QxDebugPrint(0, "%s: h->intr[%d] = %d\n", caller, i, h.intr[i]);
    return true;
}

bool request_sas_interrupt(ctlr_info& h, u32 index, u32 options, const char* caller)
{
    if (request_interrupt(h, index, do_qxtav_hw_intr, options))
        return true;
    printk("%s: Unable to get irq %d for board id 0x%x\n", caller, h.intr[index], h.board_id);
    return false;
}

bool set_up_sas_interrupts(ctlr_info& h, const char* caller)
{
    if (!enable_sas_msix(h, caller)) {
        printk("%s: Setting up IOAPIC interrupts\n", caller);
        h.intr[0] = h.pdev->irq;
        return request_sas_interrupt(h, 0, IRQF_SHARED, caller);
    }
    for (u32 i = 0; i < h.msix_count; i++) {
        if (request_sas_interrupt(h, i, IRQF_DISABLED, caller)) {
            qxtav_vmklnx_mrq[i] = {.handle = i, .vector = h.intr[i]};
            printk("vmklnx_mrq %d handle = %d vector = %d\n", i, i, h.intr[i]);
        }
    }
    h.msix_count = std::popcount(h.intr_requested);
    return true;
}

bool qxtav_sas_adapter_pci_init(ctlr_info& h)
{
    QxDebugPrint(0, "%s: Initializing sas adpter pci info %p\n", __func__, h.pdev);
    if (pci_enable_device(h.pdev) != 0) {
        printk("%s: pci_enable_device failure on board %x", __func__, h.board_id);
        return false;
    }
    pci_set_master(h.pdev);
    if (!request_regions(h, DRIVER_NAME)) {
        printk("%s: pci_request_regions failure", __func__);
        return false;
    }
    if (!set_up_sas_interrupts(h, __func__))
        return false;
    const pci_resource* window = first_memory_resource(*h.pdev);
    if (!window) {
        printk("%s: no memory BAR found for SAS adapter.\n", __func__);
        return false;
    }
    h.product_name = "R300e";
    h.access = qxtav_access;
    if (!map_register_window(h, *window) || !choose_dma_mask(h, __func__))
        return false;
    QxDebugPrint(0, "%s: Done with setting up board id 0x%x\n", __func__, h.board_id);
    return true;
}

// ---- The cache adapter ----

void request_cache_vectors(ctlr_info& h, const char* caller)
{
    QxDebugPrint(0, "%s: MSIX capabilities enabled\n", caller);
    if (request_interrupt(h, 1, process_cache_adapter_msix_intr1, IRQF_DISABLED))
        QxDebugPrint(0, "%s:Got irq %d for msix vector 1\n", caller, h.intr[1]);
    else
        printk("%s:Cannot get irq %d for msix vector 1\n", caller, h.intr[1]);
    if (request_interrupt(h, 0, process_cache_adapter_msix_intr0, IRQF_DISABLED))
        printk("%s: Got other irq %d for msix vector 0\n", caller, h.intr[0]);
    else
        printk("%s: Cannot get other irq %d for msix vector 0\n", caller, h.intr[0]);
}

bool set_up_cache_interrupts(ctlr_info& h, const char* caller)
{
    int answer = 0;
    if (pci_find_capability(h.pdev, PCI_CAP_MSIX) != 0) {
        QxDebugPrint(0, "%s: MSIX capabilities found for board id 0x%x\n", caller, h.board_id);
        answer = enable_msix(h, CACHE_MSIX_VECTORS);
    }
    if (h.msix_vector) {
        request_cache_vectors(h, caller);
        return true;
    }
    printk("%s: pci_enable_msix failed, err is %d using IOAPIC\n", caller, answer);
    h.intr[0] = h.pdev->irq;
    if (request_interrupt(h, 0, process_cache_adapter_ioapic_intr, IRQF_SHARED))
        return true;
    QxDebugPrint(0, "%s: Unable to get irq %d for board id 0x%x\n", caller, h.intr[0], h.board_id);
    return false;
}

bool qxtav_cache_pci_init(ctlr_info& h)
{
    QxDebugPrint(0, "%s: processing cache adapter ctlr_num = %d.\n", __func__, h.ctlr);
    if (pci_enable_device(h.pdev) != 0) {
        printk("%s: unable to enable PCI device\n", __func__);
        return false;
    }
    pci_set_master(h.pdev);
    const u16 command = pci_read_config_word(h.pdev, offsetof(pci_config_header, command));
    if (!(command & PCI_COMMAND_MEMORY)) {
        printk("%s: controller appears to be disabled 0x%x\n", __func__, command);
        return false;
    }
    h.pdev->driver_data = &h;
    if (!request_regions(h, CACHE_DRIVER_NAME)) {
        printk("%s: cannot obtain PCI resources, aborting\n", __func__);
        return false;
    }
    if (!choose_dma_mask(h, __func__))
        return false;
    if (!first_memory_resource(*h.pdev)) {
        printk("%s: no memory BAR found\n", __func__);
        return false;
    }
    const pci_resource& window = h.pdev->resource[CACHE_REGISTER_RESOURCE];
    return window.start != 0 && map_register_window(h, window) && set_up_cache_interrupts(h, __func__);
}

bool set_up_cache_adapter(const char* caller)
{
    pci_dev* device = pci_get_device(&CACHE_ADAPTER_ID);
    if (!device)
        return false;
    QxDebugPrint(0, "%s: ...Initializing cache controller...\n", caller);
    ctlr_info* cache = alloc_hba_structure(*device);
    if (!cache) {
        pci_dev_put(device);
        return false;
    }
    if (!qxtav_cache_pci_init(*cache)) {
        release_cache_adapter(*cache);
        return false;
    }
    printk("%s: Initialized cache controller\n", caller);
    QxDebugPrint(0, "%s: Cache Adapter found\n", caller);
    return true;
}

} // namespace

bool qxtav_pci_init(ctlr_info& h)
{
    found_cache_adapter = set_up_cache_adapter(__func__);
    if (h.is_sas && found_ahci_adapter) {
        QxDebugPrint(0, "%s: LSI found and rejected, we have already found an HBA\n", "qxtav_sas_adapter_pci_init");
        return false;
    }
    if (!h.is_sas && found_sas_adapter) {
        QxDebugPrint(0, "%s: ICH10 found and rejected, we have already found an HBA\n", __func__);
        return false;
    }
    return h.is_sas ? qxtav_sas_adapter_pci_init(h) : set_up_sata_adapter(h, __func__);
}

bool qxtav_ahci_init_one(ctlr_info& h)
{
    for (u32 i = 0; i < max(h.msix_count, 1U); i++) {
        if (request_interrupt(h, i, do_qxtav_hw_intr, IRQF_SHARED | IRQF_SAMPLE_RANDOM))
            continue;
        if (h.msix_vector)
            printk("<3>qxsrahci: Unable to get msix irq %d for %s\n", h.intr[i], h.devname);
        else
            printk("qxtavUnable to get irq\n");
        return false;
    }
    found_ahci_adapter = true;
    return true;
}

void forget_disk_adapter()
{
    found_ahci_adapter = false;
    found_sas_adapter = false;
}

void disable_message_interrupts(ctlr_info& h)
{
    if (h.msix_vector && h.pdev->msix_enabled)
        pci_disable_msix(h.pdev);
    else if (h.msi_vector && h.pdev->msi_enabled)
        pci_disable_msi(h.pdev);
}

void unmap_register_window(ctlr_info& h)
{
    if (sata_window_owner == &h)
        sata_window_owner = nullptr;
    if (h.window_mapping)
        iounmap(h.window_mapping);
    h.vaddr = h.window_mapping = nullptr;
}

void release_pci_function(ctlr_info& h)
{
    h.pdev->driver_data = nullptr;
    if (h.regions_requested)
        pci_release_regions(h.pdev);
    pci_disable_device(h.pdev);
}

void release_cache_adapter(ctlr_info& cache)
{
    constexpr char CALLER[] = "qxtav_cache_remove_one";
    if (cache.msix_vector) {
        QxDebugPrint(0, "%s: Cache - 5 Calling free_irq\n", CALLER);
        release_interrupt(cache, 1);
        QxDebugPrint(0, "%s: Cache - 5 Called free_irq\n", CALLER);
    }
    QxDebugPrint(0, "%s: Cache - 6 Calling free_irq\n", CALLER);
    release_interrupt(cache, 0);
    QxDebugPrint(0, "%s: Cache - 6 Called free_irq\n", CALLER);
    QxDebugPrint(0, "%s: Cache - 7 Calling pci_disable_msix\n", CALLER);
    disable_message_interrupts(cache);
    QxDebugPrint(0, "%s: Cache - 7 Called pci_disable_msix\n", CALLER);

    unmap_register_window(cache);
    release_pci_function(cache);
    pci_dev_put(cache.pdev);
    found_cache_adapter = false;
    free_hba_structure(cache);
    QxDebugPrint(0, "%s: Cache - Freed the cache hba structure\n", CALLER);
}

void qxtav_pci_set_master(pci_dev& device, bool on)
{
    constexpr u32 COMMAND_AT = offsetof(pci_config_header, command);
    const u16 command = pci_read_config_word(&device, COMMAND_AT);
    if (((command & PCI_COMMAND_MASTER) != 0) != on)
        pci_write_config_word(&device, COMMAND_AT, command ^ PCI_COMMAND_MASTER);
    device.is_busmaster = on;
}
