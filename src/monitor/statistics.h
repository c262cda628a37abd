// Performance statistics. Callers count only while `IoPathVars.pms_running` is set.
#pragma once

#include "platform/types.h"

struct listbuff;
struct logical_request;
struct physical_request;

// Time spent waiting for the DMA engine, in units of the low-power timer.
void pms_count_transfer_wait(u32 duration);
void pms_count_drive_command(u32 drive, bool is_read);
// Keeps the highest.
void pms_note_drive_queue_depth(u32 drive, u32 depth);

// After a unit has come or gone.
void pms_update_vol_flags();

void pms_calculate_physical_latency(const physical_request& request);

void pms_note_outstanding_commands(u32 count);
void pms_add_busy_time(u32 duration);
void pms_count_logicals(const logical_request& request);
void pms_calculate_logical_latency(const logical_request& request);
void pms_calculate_cmdlist_latency(const listbuff& envelope);

// Once a second: adds up the time passed, busy and idle.
void pms_timer_tick();
