// The SCSI commands that the firmware answers itself, for the volumes and for the controller's own LUN.
//
// These are rows of the SCSI command table. They run in the PARSE task, keep no state, and complete at once.
#pragma once

#include "platform/types.h"

struct logical_request;

u32 scsi_Inquiry(logical_request* request);
u32 scsi_VolumeInquiry(logical_request* request);
u32 scsi_ControllerInquiry(logical_request* request);
u32 scsi_ModeSense(logical_request* request);
u32 scsi_ReadCapacity(logical_request* request);
u32 scsi_ServiceActionIn(logical_request* request);
u32 scsi_ReportLuns(logical_request* request);
u32 scsi_MaintenanceIn(logical_request* request);
u32 scsi_MaintenanceOut(logical_request* request);
u32 scsi_SynchronizeCache(logical_request* request);
u32 scsi_ReserveUnit(logical_request* request);
u32 scsi_ReleaseUnit(logical_request* request);
u32 scsi_TestUnitReady(logical_request* request);
u32 scsi_StartUnit(logical_request* request);
u32 scsi_VerifyData(logical_request* request);
