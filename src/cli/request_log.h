// The console's logs of finished requests.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// While `IoPathVars.preq_logging` is set. The time is that of the low-power timer.
void log_preq(const physical_request& request, u32 completion_time);

void debug_trace_init_log();
void log_lreq(const logical_request& request);
void handle_artificial_failure(physical_request& request);
