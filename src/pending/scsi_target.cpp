// Stand-in: a controller without a SCSI target of its own. The volumes and the controller's LUN answer none of these
// commands, each of which the host sees refused as an opcode the controller does not know.
#include "parse/sense.h"
#include "scsi/target.h"

command_result scsi_Inquiry(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_ModeSense(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_ReadCapacity(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_ServiceActionIn(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_ReportLuns(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_MaintenanceIn(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_MaintenanceOut(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_SynchronizeCache(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_ReserveUnit(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_ReleaseUnit(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_TestUnitReady(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_StartUnit(logical_request& request)
{
    return scsi_invalid_command(request);
}

command_result scsi_VerifyData(logical_request& request)
{
    return scsi_invalid_command(request);
}
