// Stand-in: a controller without periodic sampling for the management processor, which sends it no commands of its own.
#include "monitor/sampling.h"

#include "log/lockup.h"

listbuff* emp_cmd_parent;

bool is_emp_command(const logical_request& /*request*/)
{
    return false;
}

// There is never such an envelope, so none can come back.
void period_sampling_command_complete(listbuff& /*envelope*/)
{
    LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
}

void periodic_sampling_cfgtable_updated(u32 /*interval*/) {}

void drvr_initiate_periodic_sampling() {}
void check_for_emp_command() {}

// Nothing is fetched, so a flush has nothing to hold back.
void periodic_sampling_flush_received() {}
void periodic_sampling_flush_completed(u8 /*system_power_action*/) {}
