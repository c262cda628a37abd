// The ways into the firmware, and the way back out of it once a lockup has stopped it.
//
// A task, an interrupt handler or a timer function enters the firmware through `run_in_firmware`, which keeps the
// point at which it came in. After a lockup the removal ends the lockup: the context that locked up, and any other
// that then reaches for the firmware-wide section, leaves it and goes back to that point, so that its entry returns
// without doing any more firmware work and the module can be unloaded.
#pragma once

#include "os/atomic.h"

struct firmware_entry {
    void* landing[5]; // as __builtin_setjmp keeps it
    firmware_entry* outer;
};

// Set by the removal once the firmware has locked up: every context goes back out of it.
extern shared_flag firmware_left_for_good;

void came_into_firmware(firmware_entry& entry);
void went_out_of_firmware(firmware_entry& entry);

// Whether this context came in through `run_in_firmware`, and so has a point to go back to.
bool has_way_out();

// Goes back to the point at which this context came into the firmware. The caller is outside the section.
[[noreturn]] void go_back_out();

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
