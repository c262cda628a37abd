// Stand-in: a controller whose host can make and delete volumes with SET_CONFIG, and has no other configuration
// command: media exchange, failing a drive, labels, state bypass, mirror split and unit reorder are each refused as a
// command the controller does not serve, and nothing of the configuration is touched.
#include "bmic/config_changes.h"
#include "parse/sense.h"

command_result bmic_accept_media_exchange(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result bmic_fail_physical_drive(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result bmic_label_logical_volume(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result bmic_bypass_volume_state(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result bmic_split_or_resync_mirrored_volumes(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result bmic_reorder_logical_volumes(logical_request& request)
{
    return scsi_invalid_command(request);
}
