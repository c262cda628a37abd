// Stand-in: a controller without the commands of its settings, its NVRAMs and its cache. A flush is refused as a
// command that the controller does not know, so that nobody takes it for done.
#include "bmic/controller_parameters.h"

#include "parse/sense.h"

command_result bmic_flush_dirty_cache_buffers(logical_request& request)
{
    return scsi_invalid_command(request);
}
