// The embedded diagnostics.
#pragma once

// Runs the tests that the host has queued. From the background task.
void process_diag_tests();
// Whether a data-retention test is under way; it spans restarts.
bool diag_data_retention_testing();
