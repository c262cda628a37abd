// Stand-in: a controller without a console log of finished requests or injected failures.
#include "cli/request_log.h"

void log_preq(const physical_request& /*request*/, u32 /*completion_time*/) {}

void debug_trace_init_log() {}

void log_lreq(const logical_request& /*request*/) {}

void handle_artificial_failure(physical_request& /*request*/) {}
