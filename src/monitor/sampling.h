// Periodic sampling for the management processor.
#pragma once

#include "platform/types.h"

struct listbuff;
struct logical_request;

struct periodic_sampling {
    u8* shared_memory; // shared with the management processor; null when there is none
};

extern periodic_sampling ps;

// Whether the request carries the management processor's command, whose buffers the host driver has not mapped.
bool is_emp_command(const logical_request& request);

// The envelope of the management processor's command, or null.
extern listbuff* emp_cmd_parent;

// Takes the place of the return to the host for that envelope.
void period_sampling_command_complete(listbuff& envelope);
void periodic_sampling_cfgtable_updated(u32 interval);

// Once a second: starts fetching the management processor's next command when it is due. Enters the section itself.
void check_for_emp_command();
