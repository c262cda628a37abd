// The time-outs of commands at the drives.
//
// Every outstanding request is on one list, sorted by the second in which it expires. One that does is aborted, then
// has its device reset, then reset again; 28 seconds after its time-out the controller locks up. The caller holds the
// firmware-wide section.
#pragma once

#include "resource/physical_request.h"

// Heartbeats since start-up.
extern u32 one_sec_tick;

// Must re-arm the request or take it off the list.
using timeout_function = void (*)(physical_request& request);

// Requests that expire in the same second keep the order in which they were armed.
void set_timeout_callback(physical_request& request, u32 seconds, timeout_function handler);
void cancel_timeout_callback(physical_request& request);
void reschedule_timeout_callback(physical_request& request, u32 seconds, timeout_function handler);

// A command is armed with the first; each arms it with the next.
void timeout_handler_stage1_abort(physical_request& request);
void timeout_handler_stage2_reset(physical_request& request);
void timeout_handler_stage3_reset(physical_request& request);
void timeout_handler_stage5_lockup(physical_request& request);

// Has the next heartbeat reset the device on that path.
void request_device_reset(u32 device, u32 path);

// Some device waits for that reset.
extern bool reset_drive;

// Once a second: expires what is due, then sends the aborts and resets that this calls for.
void timeout_tick();
