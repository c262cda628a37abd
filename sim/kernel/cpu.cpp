// platform/cpu.h: every context is its own CPU.
#include "platform/cpu.h"

#include "sim/kernel/scheduler.h"

#include <atomic>

using sim::Scheduler;

namespace {

// What a driver sizes its queues by. It does not limit the contexts.
constexpr u32 ONLINE_CPUS = 8;

template <typename Word>
std::atomic_ref<Word> at_switch_point(const Word* word)
{
    Scheduler::switch_point();
    return std::atomic_ref<Word>(*const_cast<Word*>(word));
}

// A read-modify-write. Fibers share one host thread and switch only at the switch point, so there a plain one is just
// as indivisible, and spares the bus lock that the module's counters would otherwise pay on every request.
template <typename Word, typename Change>
Word modified_at_switch_point(Word* word, Change change)
{
    if (Scheduler::is_threaded())
        return change(at_switch_point(word));
    Scheduler::switch_point();
    Word& plain = *word;
    return change(plain);
}

constexpr u64 mask_of(u32 bit)
{
    return u64{1} << bit % 64;
}

} // namespace

u32 smp_processor_id()
{
    return Scheduler::current()->cpu;
}

u32 num_online_cpus()
{
    return ONLINE_CPUS;
}

bool in_irq()
{
    return Scheduler::current()->kind == sim::ContextKind::Interrupt;
}

bool in_interrupt()
{
    return Scheduler::current()->kind != sim::ContextKind::Thread;
}

bool irqs_disabled()
{
    return Scheduler::current()->interrupts_off;
}

irq_flags local_irq_save()
{
    return Scheduler::current()->disable_interrupts();
}

void local_irq_restore(irq_flags flags)
{
    Scheduler::current()->restore_interrupts(flags);
}

void cpu_relax()
{
    Scheduler::instance().relax();
}

u32 atomic_read(const u32* word)
{
    return at_switch_point(word).load();
}

void atomic_set(u32* word, u32 value)
{
    at_switch_point(word).store(value);
}

u32 atomic_add_return(u32* word, s32 amount)
{
    return modified_at_switch_point(word, [amount](auto&& value) { return value += static_cast<u32>(amount); });
}

u32 atomic_cmpxchg(u32* word, u32 expected, u32 value)
{
    at_switch_point(word).compare_exchange_strong(expected, value);
    return expected;
}

u64 atomic_read64(const u64* word)
{
    return at_switch_point(word).load();
}

bool test_and_set_bit(u32 bit, u64* bitmap)
{
    return (at_switch_point(&bitmap[bit / 64]).fetch_or(mask_of(bit)) & mask_of(bit)) != 0;
}

void clear_bit(u32 bit, u64* bitmap)
{
    at_switch_point(&bitmap[bit / 64]) &= ~mask_of(bit);
}
