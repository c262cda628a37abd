// Periodic sampling for the management processor.
#pragma once

#include "platform/types.h"

struct listbuff;
struct logical_request;

// The record of the management processor's periodic sampling.
struct periodic_sampling {
    u8* shared_memory;          // shared with the management processor; null when there is none
    u32 command_fetch_interval; // ticks; 0 when it fetches no commands
    u32 bkgnd_sampling_control; // sampling_control
};

extern periodic_sampling ps;

// Whether the request carries the management processor's command, whose buffers the host driver has not mapped.
bool is_emp_command(const logical_request& request);

// The envelope of the management processor's command, or null.
extern listbuff* emp_cmd_parent;

// Takes the place of the return to the host for that envelope.
void period_sampling_command_complete(listbuff& envelope);
void periodic_sampling_cfgtable_updated(u32 interval);

// periodic_sampling::bkgnd_sampling_control
enum : u32 {
    SAMPLE_INTERNAL_DRIVE_TEMPERATURES = 1U << 20,
    SAMPLE_EXTERNAL_DRIVE_TEMPERATURES = 1U << 21,
};

// At the start of the background task: begins polling for commands, if the option ROM handed over the shared area.
void drvr_initiate_periodic_sampling();
// Around the host's cache flush, during which no command is fetched; the end gets the flush's power action.
void periodic_sampling_flush_received();
void periodic_sampling_flush_completed(u8 system_power_action);

// Once a second: starts fetching the management processor's next command when it is due. Enters the section itself.
void check_for_emp_command();
