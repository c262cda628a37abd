// Stand-in: a controller without embedded diagnostics. A diagnostics command is refused as an unknown one, no test is
// ever queued, and none spans a restart.
#include "diag/diagnostics.h"

#include "parse/sense.h"

command_result diag_main(logical_request& request, const u64* /*services*/)
{
    return scsi_invalid_command(request);
}

void process_diag_tests() {}

bool diag_data_retention_testing()
{
    return false;
}

bool diag_data_retention_discarded()
{
    return false;
}

void check_for_data_retention_testing() {}
