// The configuration commands other than SET_CONFIG. They run in the PARSE task, and complete at once.
#pragma once

#include "resource/logical_request.h"

command_result bmic_accept_media_exchange(logical_request& request);
command_result bmic_fail_physical_drive(logical_request& request);
command_result bmic_label_logical_volume(logical_request& request);
command_result bmic_bypass_volume_state(logical_request& request);
command_result bmic_split_or_resync_mirrored_volumes(logical_request& request);
command_result bmic_reorder_logical_volumes(logical_request& request);
