// The threads that a module has created.
#pragma once

#include "sim/kernel/scheduler.h"
#include "sim/kernel/service.h"

#include <map>

namespace sim {

class Threads : public Service<Threads> {
public:
    Context* create(std::string name, std::function<void()> body);

    // A binding is only recorded: every context is its own CPU.
    void bind(const Context& thread, u32 cpu) { bindings_[&thread] = cpu; }
    std::optional<u32> binding(const Context& thread) const;

    void report(Leftovers& leftovers) const;

private:
    std::vector<Context*> threads_;
    std::map<const Context*, u32> bindings_;
};

} // namespace sim
