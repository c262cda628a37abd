// Stand-in: a controller without embedded diagnostics. A diagnostics command is refused as an unknown one.
#include "diag/diagnostics.h"

#include "parse/sense.h"

command_result diag_main(logical_request& request, const u64* /*services*/)
{
    return scsi_invalid_command(request);
}
