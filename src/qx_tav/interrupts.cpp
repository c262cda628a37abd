// The interrupt handlers, and the gate that keeps them out of a firmware that is not running.
#include "qx_tav/interrupts.h"

#include "hal_norvik/hal.h"
#include "os/firmware_entry.h"
#include "os/section.h"
#include "pal/api.h"
#include "qx_tav/callouts.h"
#include "qx_tav/debug.h"
#include "util/bits.h"
#include "wire/cache_adapter.h"

scsi_io_queue qxtav_vmklnx_mrq[MAX_VECTORS];
shared_flag firmware_stopped;

namespace {

constexpr u8 NO_PARTICULAR_QUEUE = 255;

// What HAL_LISR is told of the cause.
constexpr u32 CAUSE_TO_BE_READ = 0;
constexpr u32 CAUSE_DMA_COMPLETION = 1;

u8 queue_of_vector(u32 vector)
{
    for (const scsi_io_queue& queue : qxtav_vmklnx_mrq) {
        if (queue.vector == vector)
            return static_cast<u8>(queue.handle);
    }
    printk("Failed to find an interrupt vector match\n");
    return 0;
}

irq_result serve_cache_adapter(u32 cause)
{
    if (firmware_stopped)
        return IRQ_NONE;
    run_in_firmware([&] {
        interrupt_control(INTERRUPT_ENTER_SECTION, 0);
        HAL_LISR(0, cause);
        interrupt_control(INTERRUPT_LEAVE_SECTION, 0);
    });
    return IRQ_HANDLED;
}

void wait_for_handlers(const ctlr_info& h)
{
    for (u8 index : set_bits(h.intr_requested))
        synchronize_irq(h.intr[index]);
}

} // namespace

int interrupt_control(u32 operation, u32 vector)
{
    switch (operation) {
    case INTERRUPT_ENTER_SECTION:
        OS_int_global_disable();
        break;
    case INTERRUPT_LEAVE_SECTION:
        OS_int_global_enable();
        break;
    case INTERRUPT_DISK_VECTOR:
        PAL_LISR(0, queue_of_vector(vector));
        break;
    case INTERRUPT_CACHE_ADAPTER:
        HAL_LISR(0, CAUSE_TO_BE_READ);
        break;
    case INTERRUPT_DISK_ADAPTER:
        PAL_LISR(0, NO_PARTICULAR_QUEUE);
        break;
    default:
        printk("qxtav: interrupt_control: Unknown flag of %d\n", operation);
    }
    return 0;
}

irq_result do_qxtav_hw_intr(int irq, void* argument)
{
    if (!raid_application_loaded)
        return IRQ_NONE;
    const auto& h = *static_cast<const ctlr_info*>(argument);
    run_in_firmware([&] {
        if (!h.is_sas) // the SAS back-end does its own locking
            interrupt_control(INTERRUPT_ENTER_SECTION, 0);
        if (&h == disk_h_ptr)
            interrupt_control(h.msix_vector ? INTERRUPT_DISK_VECTOR : INTERRUPT_DISK_ADAPTER, irq);
        else
            interrupt_control(INTERRUPT_CACHE_ADAPTER, irq);
        if (!h.is_sas)
            interrupt_control(INTERRUPT_LEAVE_SECTION, 0);
    });
    return IRQ_HANDLED;
}

irq_result process_cache_adapter_ioapic_intr(int, void* argument)
{
    const auto* registers = static_cast<const u8*>(static_cast<const ctlr_info*>(argument)->vaddr);
    if (!registers || !(readl(registers + HOST_INTERRUPT_STATUS) & HOST_INTERRUPT_SERVED))
        return IRQ_NONE;
    return serve_cache_adapter(CAUSE_TO_BE_READ);
}

irq_result process_cache_adapter_msix_intr0(int, void*)
{
    return serve_cache_adapter(CAUSE_DMA_COMPLETION);
}

irq_result process_cache_adapter_msix_intr1(int, void*)
{
    return serve_cache_adapter(CAUSE_TO_BE_READ);
}

void qxtav_shut_out_interrupts()
{
    raid_application_loaded = false;
    firmware_stopped = true;
    wait_for_handlers(*disk_h_ptr);
    if (cache_h_ptr)
        wait_for_handlers(*cache_h_ptr);
}

bool request_interrupt(ctlr_info& h, u32 index, irq_handler handler, u32 options)
{
    if (request_irq(h.intr[index], handler, options, h.devname, &h) != 0)
        return false;
    h.intr_requested |= bit(index);
    return true;
}

void release_interrupt(ctlr_info& h, u32 index)
{
    if (has_bit(h.intr_requested, index))
        free_irq(h.intr[index], &h);
    h.intr_requested &= ~bit(index);
}

void qxsrahci_cleanup_irq(ctlr_info& h)
{
    QxDebugPrint(0, "%s: calling free_irq %s\n", __func__, h.msix_vector ? "msi" : "ioapic");
    QxDebugPrint(0, "%s: Removing interrupts\n", __func__);
    for (u8 index : set_bits(h.intr_requested)) {
        QxDebugPrint(0, h.msix_vector ? "%s: a - calling free_irq for %d\n" : "%s: b - calling free_irq for %d\n",
                     __func__, h.intr[index]);
        release_interrupt(h, index);
    }
}
