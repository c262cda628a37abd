// The drives' monitor and performance data.
#pragma once

#include "platform/types.h"

// Notes the time, from which the completion of a START STOP UNIT works out how long the spin-up took.
void read_performance_counter(u32 drive);

struct physical_request;

// Writes the drive's history into its own log, and answers with the result of that command.
u8 save_acl_data(u32 drive, physical_request& request, u8 reason);
