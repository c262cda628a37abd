// Stand-in: a controller without embedded diagnostics. No test is ever queued, and none spans a restart.
#include "diag/diagnostics.h"

void process_diag_tests() {}

bool diag_data_retention_testing()
{
    return false;
}
