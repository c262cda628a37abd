// The dispatch records, and the start of everything that works on them.
#include "core/dispatch.h"

#include "core/elevator.h"
#include "core/reset_recovery.h"
#include "core/schedule.h"
#include "core/stripe_lock.h"

drive_dispatch pdd[MAX_DRIVES];
unit_dispatch ldd[MAX_UNITS];

void init_core()
{
    schedule_drive_request_init();
    elevator_init();
    stripe_lock_init();
    adapter_restart_init();
}
