// The ways into the firmware, and the way back out of it once a lockup has stopped it.
#include "os/firmware_entry.h"

#include "platform/cpu.h"

shared_flag firmware_left_for_good;

namespace {

// Each CPU reads and writes only its own entry: the innermost way in of the context that runs on it.
firmware_entry* innermost[MAX_CPUS];

} // namespace

void came_into_firmware(firmware_entry& entry)
{
    u32 cpu = smp_processor_id();
    entry.outer = innermost[cpu];
    innermost[cpu] = &entry;
}

void went_out_of_firmware(firmware_entry& entry)
{
    innermost[smp_processor_id()] = entry.outer;
}

bool has_way_out()
{
    return innermost[smp_processor_id()] != nullptr;
}

void go_back_out()
{
    firmware_entry* entry = innermost[smp_processor_id()];
    for (;;) {
        if (entry != nullptr)
            __builtin_longjmp(entry->landing, 1);
        cpu_relax(); // no way out: the context stays where it is
    }
}
