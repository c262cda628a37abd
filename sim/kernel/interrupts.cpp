// platform/interrupt.h.
#include "sim/kernel/interrupts.h"

#include <algorithm>

namespace sim {
namespace {

constexpr Duration DELIVERY_TIME = 1us;
// A line that no handler claims is offered ever more seldom.
constexpr Duration LONGEST_REDELIVERY = 10ms;

} // namespace

// `holders` is a change to the count, not a new count. A drop wakes nobody: serve() looks at the
// count again after its pause and then blocks by itself.
void Interrupts::change_level(u32 irq, int holders)
{
    Line& line = lines_[irq];
    line.holders += holders;
    if (line.holders > 0)
        Scheduler::instance().wake_one(line.idle_context);
}

void Interrupts::send_message(u32 irq)
{
    Line& line = lines_[irq];
    // One flag, not a count: messages that arrive before serve() clears it end in a single round
    // of handlers.
    line.message_waits = !line.handlers.empty();
    Scheduler::instance().wake_one(line.idle_context);
}

int Interrupts::request(u32 irq, irq_handler handler, u32 options, std::string name, void* argument)
{
    Line& line = lines_[irq];
    // Looking at the first handler is enough, since a later one got in by sharing with the first
    // of its time, and so is shared itself.
    if (!line.handlers.empty() && !(options & line.handlers.front().options & IRQF_SHARED))
        return -ERR_BUSY;
    Scheduler& scheduler = Scheduler::instance();
    // The context is made at the first request and stays after release(), waiting for the next
    // handler. It keeps a reference to the line, which holds because a std::map does not move its
    // elements.
    if (!line.context) {
        line.context = scheduler.spawn("interrupt " + std::to_string(irq), ContextKind::Interrupt,
                                       [this, irq, &line] { serve(irq, line); });
        if (!line.context)
            return -ERR_NOMEM;
        scheduler.start(*line.context);
    }
    wait_until_idle(irq);
    line.handlers.push_back({handler, options, argument});
    line.owner = std::move(name);
    // A device may have raised the line before there was a handler, and serve() has to see that
    // now.
    scheduler.wake_one(line.idle_context);
    return 0;
}

void Interrupts::release(u32 irq, void* argument)
{
    // Once this wait is over, call_handlers() is not walking the list, so the entry can go and the
    // caller may then free what `argument` points to.
    wait_until_idle(irq);
    if (std::erase_if(lines_[irq].handlers, [&](const Handler& handler) { return handler.argument == argument; }) == 0)
        fault("interrupt %u is freed, but was not requested", irq);
}

void Interrupts::wait_until_idle(u32 irq)
{
    Line& line = lines_[irq];
    while (line.in_handler)
        Scheduler::instance().block(line.waiting_for_idle, "an interrupt handler to return");
}

void Interrupts::report(Leftovers& leftovers) const
{
    for (const auto& [irq, line] : lines_)
        leftovers.insert(leftovers.end(), line.handlers.size(),
                         "interrupt " + std::to_string(irq) + " of " + line.owner);
}

void Interrupts::serve(u32 irq, Line& line)
{
    Scheduler& scheduler = Scheduler::instance();
    for (Duration delay = DELIVERY_TIME;;) {
        {
            KernelLock lock;
            while (line.handlers.empty() || (line.holders == 0 && !line.message_waits))
                scheduler.block(line.idle_context, "its interrupt");
            // Cleared before the handlers run, so a message sent while they run is kept and brings
            // another round.
            line.message_waits = false;
            line.in_handler = true;
        }
        const bool claimed = call_handlers(irq, line);

        KernelLock lock;
        line.in_handler = false;
        scheduler.wake_all(line.waiting_for_idle);
        // Unclaimed rounds double the delay: 2 us after the first, 4 us after the second, 8192 us
        // after the 13th and 10 ms from the 14th on. One claimed round brings it back to 1 us.
        delay = claimed ? DELIVERY_TIME : std::min(delay * 2, LONGEST_REDELIVERY);
        if (line.holders > 0)
            scheduler.pause(delay, "its line to be offered again");
    }
}

// The list of handlers does not change while `in_handler` is set.
bool Interrupts::call_handlers(u32 irq, Line& line)
{
    bool claimed = false;
    Context& self = *line.context;
    for (const Handler& handler : line.handlers) {
        const bool with_interrupts_off = handler.options & IRQF_DISABLED;
        self.interrupts_off = with_interrupts_off;
        // A claim does not end the loop, because several devices may be holding a shared line up
        // at the same time.
        claimed |= handler.function(static_cast<int>(irq), handler.argument) == IRQ_HANDLED;
        if (self.interrupts_off != with_interrupts_off)
            fault("the handler of interrupt %u returned with another interrupt state", irq);
        self.restore_interrupts(0);
    }
    return claimed;
}

} // namespace sim

using sim::Interrupts;
using sim::KernelLock;

int request_irq(u32 irq, irq_handler handler, u32 options, const char* name, void* argument)
{
    sim::might_sleep("request_irq");
    KernelLock lock;
    return Interrupts::instance().request(irq, handler, options, name, argument);
}

void free_irq(u32 irq, void* argument)
{
    sim::might_sleep("free_irq");
    KernelLock lock;
    Interrupts::instance().release(irq, argument);
}

void synchronize_irq(u32 irq)
{
    sim::might_sleep("synchronize_irq");
    KernelLock lock;
    Interrupts::instance().wait_until_idle(irq);
}
