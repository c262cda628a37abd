// The numbered events, on the host's counted completions.
#include "os/event_group.h"

#include "os/firmware_entry.h"
#include "platform/print.h"
#include "platform/sync.h"

namespace {

constexpr u64 TICKS_PER_WAIT_UNIT = 10;

// All zeros is an event without signals, so a signal that comes before the first group is created counts too.
completion events[OS_EVENT_COUNT];
u8 OS_num_event_groups;

} // namespace

os_status OS_event_flags_create(os_event_group* group, const char* /*name*/)
{
    *group = OS_num_event_groups++;
    return OS_SUCCESS;
}

os_status OS_event_flags_set(u32 event)
{
    if (event >= OS_EVENT_COUNT)
        return OS_FAILURE;
    complete(&events[event]);
    return OS_SUCCESS;
}

os_status OS_event_flags_get(u32 event, u32 wait)
{
    if (event >= OS_EVENT_COUNT) {
        printk("%s: invalid requested_flags ask for %d\n", __func__, event);
        return OS_TIMED_OUT;
    }
    if (wait == 0 || wait == OS_WAIT_FOREVER) {
        wait_for_completion(&events[event]);
        leave_if_stopped_for_good();
        return OS_SUCCESS;
    }
    const bool signalled = wait_for_completion_timeout(&events[event], wait * TICKS_PER_WAIT_UNIT) != 0;
    leave_if_stopped_for_good();
    return signalled ? OS_SUCCESS : OS_TIMED_OUT;
}

void OS_event_flags_set_all()
{
    for (completion& event : events)
        complete(&event);
}
