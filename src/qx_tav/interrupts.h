// How the adapters' interrupts reach the firmware. No handler allocates or sleeps.
#pragma once

#include "qx_tav/controller.h"

enum interrupt_operation : u32 {
    INTERRUPT_ENTER_SECTION = 0,
    INTERRUPT_LEAVE_SECTION = 1,
    INTERRUPT_DISK_VECTOR = 2,
    INTERRUPT_CACHE_ADAPTER = 3,
    INTERRUPT_DISK_ADAPTER = 4,
};

// The vector of each I/O queue; filled for the SAS adapter only.
extern scsi_io_queue qxtav_vmklnx_mrq[MAX_VECTORS];
// While set, the cache adapter's interrupts are ignored. The firmware needs them from before it takes commands.
extern shared_flag firmware_stopped;

int interrupt_control(u32 operation, u32 vector);

// The argument is the adapter's record. The first is also the host's poll handler.
irq_result do_qxtav_hw_intr(int irq, void* argument);
irq_result process_cache_adapter_ioapic_intr(int irq, void* argument);
irq_result process_cache_adapter_msix_intr0(int irq, void* argument);
irq_result process_cache_adapter_msix_intr1(int irq, void* argument);

// For an entry of the record's `intr`. Releasing one that was never obtained does nothing.
bool request_interrupt(ctlr_info& h, u32 index, irq_handler handler, u32 options);
void release_interrupt(ctlr_info& h, u32 index);
void qxsrahci_cleanup_irq(ctlr_info& h);
