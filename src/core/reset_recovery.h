// Recovery from the reset of a whole disk adapter.
//
// The adapter's drives are held while it settles. Then each end device gets a TEST UNIT READY, through requests
// reserved at start-up, and its queue runs again. The caller holds the firmware-wide section.
#pragma once

#include "os/platform_resources.h"

struct logical_request;

// From an adapter reset until every adapter has recovered.
extern bool bus_reset_occurred;
// Seconds for which the adapter has still to settle. Nothing is sent to its drives until then.
extern u8 bus_reset_delay_counter[MAX_DISK_ADAPTERS];
// The heartbeat's resets of the adapter's ports while it does not settle.
extern u8 bus_reset_retry_counter;
// The parent of the recovery's commands.
extern logical_request* bus_reset_recovery_logical;

inline bool adapter_settling(u32 adapter)
{
    return adapter < MAX_DISK_ADAPTERS && bus_reset_delay_counter[adapter] != 0;
}

void adapter_restart_init();

// Enters the section itself.
void handle_adapter_reset(u32 adapter);
// Once a second: counts the settling time down, then starts the recovery or resets the adapter again.
void bus_reset_tick();
void start_reset_recovery(u32 adapter);
void check_reset_recovery_complete();
bool reset_recovery_requests_pending(u32 adapter);

// Sends what is queued for a drive, unless it has commands outstanding or its adapter is settling.
void restart_device(u32 drive);
void restart_adapter(u32 adapter);
