// The drives' monitor and performance data.
#pragma once

#include "platform/types.h"

// Notes the time, from which the completion of a START STOP UNIT works out how long the spin-up took.
void read_performance_counter(u32 drive);
