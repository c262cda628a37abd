// Interrupt handlers.
#pragma once

#include "platform/types.h"

enum irq_result {
    IRQ_NONE = 0, // not this device's
    IRQ_HANDLED = 1,
};

enum irq_option : u32 {
    IRQF_DISABLED = 1, // the handler runs with interrupts off
    IRQF_SHARED = 2,
    IRQF_SAMPLE_RANDOM = 4,
};

using irq_handler = irq_result (*)(int irq, void* argument);

extern "C" {
int request_irq(u32 irq, irq_handler handler, u32 options, const char* name, void* argument);
// Both sleep until no handler of the interrupt is running.
void free_irq(u32 irq, void* argument);
void synchronize_irq(u32 irq);
}
