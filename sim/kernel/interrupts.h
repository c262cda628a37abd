// Interrupt delivery. Each interrupt has a context of its own, so its handlers never run beside themselves.
#pragma once

#include "platform/interrupt.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/service.h"

#include <map>

namespace sim {

class Interrupts : public Service<Interrupts> {
public:
    // All of these need the kernel lock.

    // A legacy line is raised while any device on it holds it up, and is delivered again and again until none does.
    void change_level(u32 irq, int holders);
    // A message that finds no handler is lost.
    void send_message(u32 irq);

    int request(u32 irq, irq_handler handler, u32 options, std::string name, void* argument);
    void release(u32 irq, void* argument);
    void wait_until_idle(u32 irq);
    bool is_requested(u32 irq) { return !lines_[irq].handlers.empty(); }

    void report(Leftovers& leftovers) const;

private:
    struct Handler {
        irq_handler function;
        u32 options;
        void* argument;
    };

    struct Line {
        std::vector<Handler> handlers;
        std::string owner;
        int holders = 0;
        bool message_waits = false;
        bool in_handler = false;
        Context* context = nullptr;
        wait_list idle_context{};
        wait_list waiting_for_idle{};
    };

    void serve(u32 irq, Line& line);
    bool call_handlers(u32 irq, Line& line);

    std::map<u32, Line> lines_;
};

} // namespace sim
