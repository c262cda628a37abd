// The numbered events on which the tasks sleep.
//
// All groups share the same events, so an event is named by its number alone, and a group's handle means nothing.
// Signals are counted: one that nobody waits for is not lost, and each releases one wait.
#pragma once

#include "os/status.h"

enum os_event : u32 {
    OS_EVENT_PARSE = 0, // a new command, a retry or a change of state
    OS_EVENT_CACHE_RETRY = 1,
    OS_EVENT_CACHE_WAIT = 2,
    OS_EVENT_COMPLETION = 4,
    OS_EVENT_PAL = 12,
    OS_EVENT_RECOVER = 14,
    OS_EVENT_I2C = 16,
    OS_EVENT_IDLE = 17,
    OS_EVENT_COUNT = 18,
};

using os_event_group = u32;

// At start-up only.
os_status OS_event_flags_create(os_event_group* group, const char* name);
// From any context.
os_status OS_event_flags_set(u32 event);
// Outside the section. `wait` counts tenths of a second; 0 waits for ever too. Answers OS_SUCCESS or OS_TIMED_OUT.
os_status OS_event_flags_get(u32 event, u32 wait = OS_WAIT_FOREVER);

void OS_event_flags_set_all();
