// The firmware-wide section, on one spin lock of the host.
#include "os/section.h"

#include "log/log.h"
#include "os/firmware_entry.h"
#include "platform/sync.h"

namespace {

spinlock_t tav_lock;

// Each CPU reads and writes only its own entries.
bool nested_lock_count[MAX_CPUS]; // it holds the section
irq_flags spin_lock_flags[MAX_CPUS];

} // namespace

bool enter_section_if_outside()
{
    u32 cpu = smp_processor_id();
    if (nested_lock_count[cpu])
        return false;
    spin_lock_flags[cpu] = spin_lock_irqsave(&tav_lock);
    nested_lock_count[cpu] = true;
    // A lockup has stopped the firmware for good: whatever this context came in to do is not done.
    if (firmware_left_for_good && has_way_out())
        go_back_out();
    return true;
}

void OS_int_global_disable()
{
    enter_section_if_outside();
}

void OS_int_global_enable()
{
    u32 cpu = smp_processor_id();
    if (!nested_lock_count[cpu])
        return;
    nested_lock_count[cpu] = false;
    spin_unlock_irqrestore(&tav_lock, spin_lock_flags[cpu]);
}

u32 OS_interrupt_status_get()
{
    return nested_lock_count[smp_processor_id()] ? 0 : 1;
}

void OS_interrupt_control(u32 posture)
{
    if (posture == OS_INT_DISABLE)
        OS_int_global_disable();
    else if (posture == OS_INT_ENABLE)
        OS_int_global_enable();
    else
        UART_Print("tav: OS_interrupt_control: Unknown flag\n");
}

os_status OS_InitializePalHwSpinLock()
{
    return OS_SUCCESS;
}

void OS_AcquirePalHwSpinLock()
{
    OS_int_global_disable();
}

void OS_ReleasePalHwSpinLock()
{
    OS_int_global_enable();
}

u32 OS_PalHwSpinLock_status_get()
{
    return OS_interrupt_status_get();
}
