// The calling CPU: its number, its interrupt state, and atomic operations.
#pragma once

#include "platform/types.h"

constexpr u32 MAX_CPUS = 128;

// A CPU's saved interrupt state.
using irq_flags = u64;

extern "C" {
// Below MAX_CPUS. No two contexts that are alive at once share a number.
u32 smp_processor_id();
u32 num_online_cpus();

bool in_irq();       // in an interrupt handler
bool in_interrupt(); // in an interrupt handler or a timer function
bool irqs_disabled();
irq_flags local_irq_save();
void local_irq_restore(irq_flags flags);

// Belongs in every loop that polls memory. A CPU that polls with interrupts off for seconds has locked up.
void cpu_relax();

// Each is indivisible and a full barrier.
u32 atomic_read(const u32* word);
void atomic_set(u32* word, u32 value);
u32 atomic_add_return(u32* word, s32 amount);           // the new value
u32 atomic_cmpxchg(u32* word, u32 expected, u32 value); // the old value
u64 atomic_read64(const u64* word);
bool test_and_set_bit(u32 bit, u64* bitmap); // the old value
void clear_bit(u32 bit, u64* bitmap);
}
