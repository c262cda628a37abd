// The two ways to run contexts.
#pragma once

#include "sim/kernel/scheduler.h"

namespace sim {

std::unique_ptr<Scheduler> make_fiber_scheduler(u64 seed);
std::unique_ptr<Scheduler> make_thread_scheduler(u64 seed);

} // namespace sim
