// The host's ways to a physical device, past the volumes: block access, SCSI and SMP pass-through, and reset.
//
// A pass-through is never retried or recovered: the host sees what the device answered.
#pragma once

#include "resource/logical_request.h"

// A read or write whose unit has BMIC_UNIT_IS_DRIVE.
command_result direct_scsi_access(logical_request& request);
// SCSI_OP, and the SMP pass-through of CSMI_PASS_THRU.
command_result bmic_CissScsiMapper(logical_request& request);
command_result bmic_reset_device(logical_request& request);
