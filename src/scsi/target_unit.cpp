// The commands that ask after a volume's readiness or act on it as a whole: TEST UNIT READY, START STOP UNIT,
// RESERVE, RELEASE and SYNCHRONIZE CACHE.
//
// No reservation is kept: a volume accepts RESERVE and RELEASE from anyone. SYNCHRONIZE CACHE empties the caches of
// the volume's drives, not the controller's own.
#include "bmic/controller_parameters.h"
#include "core/internal_command.h"
#include "log/log.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "ris/queries.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "wire/scsi_pages.h"

namespace {

bool configured_volume(const logical_request& request)
{
    return global_ris != nullptr && global_ris->array_config.units_in_use != 0 && unit_in_use(request.unit);
}

// Whether a drive holds a part of the unit, in its layout now or in the one from before an expansion.
bool holds_part_of(u8 drive, u8 unit)
{
    return drive_in_unit(drive, unit) || drive_in_old_unit(drive, unit);
}

} // namespace

command_result scsi_TestUnitReady(logical_request& request)
{
    if (request.request_type & REQ_CONTROLLER_SCSI || sanity_check_logical_unit(request) == nullptr)
        return COMMAND_COMPLETE;

    switch (volume_state_unlocked(current_layout(request.unit))) {
    case VOLUME_FAILED:
    case VOLUME_WRONG_REPLACE:
    case VOLUME_LOOSE_CABLE:
    case VOLUME_NOT_AVAILABLE:
        return refuse_command(request, SENSE_NOT_READY, ASC_UNIT_FAILURE, ASCQ_UNIT_FAILURE);
    case VOLUME_ERASING:
    case VOLUME_RPI_ONGOING:
    case VOLUME_RPI_PENDING:
        return refuse_command(request, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_FORMAT_IN_PROGRESS);
    default:
        return COMMAND_COMPLETE;
    }
}

// For the controller's LUN a stop is the host shutting down, and the cache is flushed as for a flush command.
command_result scsi_StartUnit(logical_request& request)
{
    if (!(request.request_type & REQ_CONTROLLER_SCSI)) {
        sanity_check_logical_unit(request);
        return COMMAND_COMPLETE;
    }
    if (view_as<start_stop_cdb>(request.cdb).action & START_STOP_START) {
        UART_Print("Start-Unit cmd rcvd for controller LUN\n");
        return COMMAND_COMPLETE;
    }
    UART_Print("Shut-Down cmd rcvd for controller LUN\n");
    return bmic_flush_dirty_cache_buffers(request);
}

command_result scsi_ReserveUnit(logical_request& request)
{
    if (!refused_for_controller(request))
        sanity_check_logical_unit(request);
    return COMMAND_COMPLETE;
}

command_result scsi_ReleaseUnit(logical_request& request)
{
    if (!refused_for_controller(request))
        sanity_check_logical_unit(request);
    return COMMAND_COMPLETE;
}

// A drive whose cache could not be emptied fails the command: the host must not believe that data is safe which is
// still only in a drive's cache.
command_result scsi_SynchronizeCache(logical_request& request)
{
    if (refused_for_controller(request))
        return COMMAND_COMPLETE;
    if (!configured_volume(request))
        return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED);

    quiesce_other_host_requests(&request, false);
    bool all_flushed = true;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (holds_part_of(drive, request.unit) && request_failed(synchronize_drive_cache(drive, nullptr, 0, 0)))
            all_flushed = false;
    }
    return all_flushed ? COMMAND_COMPLETE : finish_command(request, REQUEST_FAILED);
}
