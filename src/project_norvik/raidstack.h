// The boundary between the host driver and the firmware.
#pragma once

#include "platform/types.h"

struct CommandList_struct;

// Filled by raidstack_init in qx_tav/probe.cpp, before the PCI drivers are registered.
struct raidstack_operations {
    void (*new_command)(CommandList_struct* command); // CISS_NewCommand: an envelope on PARSE's list of new commands
    int (*interrupt_control)(u32 operation, u32 key); // the host driver's own: the section, PAL_LISR or HAL_LISR
    void (*shutdown)();                               // stop_background_ios
    void (*application_define)();                     // raid_application_define, which creates the tasks
};

// Defined and filled by the host driver's module entry.
extern raidstack_operations raidstack;

// Brings the firmware up as far as creating its tasks, which do the rest. What cannot be borne is a lockup.
void raid_application_define();

// Flushes the cache, parks the background task and tears the firmware down. Nothing may enter it afterwards.
void stop_background_ios();

// Each gives up after a minute, and at once when the firmware locks up, which the caller then asks of
// `firmware_locked_up`.
void wait_for_cv_start(); // until the firmware takes commands
void wait_for_cv_init();  // until the second stage of start-up has ended
