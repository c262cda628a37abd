// The time-outs of commands at the drives.
//
// Every outstanding request is on one list, sorted by the second in which it expires. One that does is aborted, then
// has its device reset, then reset again; 28 seconds after its time-out the controller locks up. The caller holds the
// firmware-wide section.
#pragma once

#include "resource/physical_request.h"

// Heartbeats since start-up.
extern u32 one_sec_tick;

// The `timeout_expiry` of a request whose time-out is TIMEOUT_NEVER. It stays on the list, behind all others.
constexpr u32 EXPIRES_NEVER = UINT32_MAX;

// Must re-arm the request or take it off the list.
using timeout_function = void (*)(physical_request& request);

// Requests that expire in the same second keep the order in which they were armed. `seconds` is the time-out's
// length; TIMEOUT_NEVER or more means none.
void set_timeout_callback(physical_request& request, u32 seconds, timeout_function handler);
// A request that is not on the list is left alone.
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
// Some request on the list waits for its abort.
extern bool abort_needed;

// Once a second, after `one_sec_tick` has moved on: expires what is due or overdue, then sends the aborts and resets
// that this calls for, and retries the device resets that have not ended in time.
void timeout_tick();
