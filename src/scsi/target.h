// The SCSI commands that the firmware answers itself, for the volumes and for the controller's own LUN.
//
// These are rows of the SCSI command table. They run in the PARSE task, keep no state, and complete at once.
#pragma once

#include "resource/logical_request.h"

command_result scsi_Inquiry(logical_request& request);
command_result scsi_VolumeInquiry(logical_request& request);
command_result scsi_ControllerInquiry(logical_request& request);
command_result scsi_ModeSense(logical_request& request);
command_result scsi_ReadCapacity(logical_request& request);
command_result scsi_ServiceActionIn(logical_request& request);
command_result scsi_ReportLuns(logical_request& request);
command_result scsi_MaintenanceIn(logical_request& request);
command_result scsi_MaintenanceOut(logical_request& request);
command_result scsi_SynchronizeCache(logical_request& request);
command_result scsi_ReserveUnit(logical_request& request);
command_result scsi_ReleaseUnit(logical_request& request);
command_result scsi_TestUnitReady(logical_request& request);
command_result scsi_StartUnit(logical_request& request);
command_result scsi_VerifyData(logical_request& request);
