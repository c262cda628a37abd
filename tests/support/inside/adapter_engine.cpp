#include "tests/support/inside/adapter_engine.h"

#include "build_settings.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/hal.h"
#include "hal_norvik/tarrock.h"
#include "os/platform_resources.h"
#include "platform/interrupt.h"
#include "qx_tav/interrupts.h"

#include <gtest/gtest.h>

namespace test {
namespace {

constexpr pci_device_id CACHE_ID = {BUILD_PCI_VENDOR_ID, 0x005F, BUILD_PCI_VENDOR_ID, 0x005F};

} // namespace

void AdapterEngine::start_engine(Interrupts interrupts)
{
    interrupts_ = interrupts;
    device_ = pci_get_device(&CACHE_ID);
    ASSERT_NE(device_, nullptr);
    pci_enable_device(device_);
    pci_request_regions(device_, "engine test");
    pci_set_master(device_);
    pci_set_dma_mask(device_, DMA_MASK_64);
    adapter_.vaddr = ioremap(device_->resource[2].start, TARROCK_REGISTERS_SIZE);
    memory_bus_ = device_->resource[0].start;
    memory_ = static_cast<u8*>(ioremap(memory_bus_, ADAPTER_MEMORY_WINDOW));

    raid_resource_inf.cache_adapter.reg_vaddr = adapter_.vaddr;
    ASSERT_TRUE(init_tarrock_regs());
    u32 xor_address = 1;
    u8 shift = 1;
    ASSERT_EQ(HAL_API_DMA_Init(xor_address, shift), 0u);
    EXPECT_EQ(xor_address, 0u);
    EXPECT_EQ(shift, 0);

    if (interrupts == Interrupts::Messages) {
        msix_entry entries[2] = {{0, 0}, {0, 1}};
        ASSERT_EQ(pci_enable_msix(device_, entries, 2), 0);
        vectors_ = {entries[0].vector, entries[1].vector};
        request_irq(vectors_[0], process_cache_adapter_msix_intr0, IRQF_DISABLED, "engine test", &adapter_);
        request_irq(vectors_[1], process_cache_adapter_msix_intr1, IRQF_DISABLED, "engine test", &adapter_);
    } else {
        vectors_ = {device_->irq};
        request_irq(device_->irq, process_cache_adapter_ioapic_intr, IRQF_SHARED, "engine test", &adapter_);
    }
    enable_cache_adapter_intr(adapter_.vaddr);
}

void AdapterEngine::stop_engine()
{
    disable_cache_adapter_intr(adapter_.vaddr);
    for (u32 vector : vectors_)
        free_irq(vector, &adapter_);
    if (interrupts_ == Interrupts::Messages)
        pci_disable_msix(device_);
    iounmap(memory_);
    iounmap(adapter_.vaddr);
    pci_release_regions(device_);
    pci_disable_device(device_);
    pci_dev_put(device_);
}

} // namespace test
