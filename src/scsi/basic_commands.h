// The commands that need to know nothing about their target.
#pragma once

#include "resource/logical_request.h"

command_result scsi_no_op(logical_request& request);
command_result scsi_RequestSense(logical_request& request);
// Locks the controller up, on purpose.
command_result scsi_drop_dead(logical_request& request);
