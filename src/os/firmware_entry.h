// The ways into the firmware, and the way back out of it once a lockup has stopped it.
//
// A task, an interrupt handler or a timer function enters the firmware through `run_in_firmware`, which keeps the
// point at which it came in. After a lockup the removal ends the lockup: the context that locked up, any other that
// then reaches for the firmware-wide section, and every task that wakes from a wait, go back to that point, so that
// their entries return without doing any more firmware work and the module can be unloaded.
//
// A task keeps its way in with its own record: tasks sleep inside the firmware and several share a CPU, so their
// entries do not nest on the CPU. Interrupt handlers and timer functions run to their end without sleeping, so theirs
// nest on the CPU that runs them, last in, first out, and each CPU keeps its own. A thread that is no task and enters
// with interrupts on, such as the host driver's, has no way back: it does its work to the end.
//
// No jump crosses a frame that holds a lock other than the section: a pool's spin lock is never held where a context
// can go back out (its holder neither waits nor enters the section, and no lockup is raised under one), and a mutex
// that the context took since it came in is given back before it goes.
#pragma once

#include "os/atomic.h"

struct firmware_entry {
    void* landing[5];      // as __builtin_setjmp keeps it
    firmware_entry* outer; // the way in of the same context that this one interrupted or nests in
};

// Set by the removal once the firmware has locked up: every context goes back out of it.
extern shared_flag firmware_left_for_good;

void came_into_firmware(firmware_entry& entry);
void went_out_of_firmware(firmware_entry& entry);

// The innermost way in of the calling context, or null when it came in some other way.
firmware_entry* current_way_in();

// Whether this context came in through `run_in_firmware`, and so has a point to go back to.
bool has_way_out();

// Goes back to the point at which this context came into the firmware, leaving the section if it holds it and giving
// back the mutexes that it took since.
[[noreturn]] void go_back_out();

// For the waits of the OS layer: a task that wakes once the firmware has stopped for good goes back out at once.
void leave_if_stopped_for_good();

// Runs `work`. Answers false when a lockup sent the context back out before the work was done.
template <typename Work>
bool run_in_firmware(Work&& work)
{
    firmware_entry entry{};
    came_into_firmware(entry);
    if (__builtin_setjmp(entry.landing) != 0) {
        went_out_of_firmware(entry);
        return false;
    }
    work();
    went_out_of_firmware(entry);
    return true;
}
