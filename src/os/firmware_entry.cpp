// The ways into the firmware, and the way back out of it once a lockup has stopped it.
#include "os/firmware_entry.h"

#include "os/lock.h"
#include "os/section.h"
#include "os/task.h"
#include "platform/cpu.h"

shared_flag firmware_left_for_good;

namespace {

// Each CPU reads and writes only its own entry: the innermost way in of the interrupt handler or timer function that
// runs on it.
firmware_entry* innermost_on_cpu[MAX_CPUS];

// Where the calling context keeps its innermost way in. Only that context reads or writes it.
firmware_entry*& innermost()
{
    if (os_thread* thread = OS_thread_identify())
        return thread->way_in;
    return innermost_on_cpu[smp_processor_id()];
}

// A thread that is no task, with interrupts on, may sleep inside, so the CPU cannot keep its way in.
bool may_keep_a_way_in()
{
    return in_interrupt() || irqs_disabled() || OS_thread_identify() != nullptr;
}

} // namespace

void came_into_firmware(firmware_entry& entry)
{
    if (!may_keep_a_way_in())
        return;
    firmware_entry*& slot = innermost();
    entry.outer = slot;
    slot = &entry;
}

void went_out_of_firmware(firmware_entry& entry)
{
    firmware_entry*& slot = innermost();
    if (slot == &entry)
        slot = entry.outer;
}

firmware_entry* current_way_in()
{
    return innermost();
}

bool has_way_out()
{
    return innermost() != nullptr;
}

void go_back_out()
{
    firmware_entry* entry = innermost();
    for (;;) {
        if (entry != nullptr) {
            give_back_mutexes_taken_in(entry);
            OS_int_global_enable();
            __builtin_longjmp(entry->landing, 1);
        }
        cpu_relax(); // no way out: the context stays where it is
    }
}

void leave_if_stopped_for_good()
{
    if (firmware_left_for_good && has_way_out())
        go_back_out();
}
