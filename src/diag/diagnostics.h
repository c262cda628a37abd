// The embedded diagnostics, reached through the table of firmware services that start-up fills.
#pragma once

#include "resource/logical_request.h"

// Runs the diagnostics command that the request carries.
command_result diag_main(logical_request& request, const u64* services);

// Runs the tests that the host has queued. From the background task.
void process_diag_tests();
// Whether a data-retention test is under way; it spans restarts.
bool diag_data_retention_testing();
// Whether the result of a data-retention test was thrown away.
bool diag_data_retention_discarded();
// After memory was kept through a loss of power: goes on with a data-retention test that was under way.
void check_for_data_retention_testing();
