// The completion of an initialisation command, which sends the drive's next range on the same request, and the
// background's completion of units whose last drive finished without a completion left to see it.
#include "bkgnd/rpi.h"
#include "bkgnd/rpi_internal.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "os/clock.h"
#include "os/section.h"
#include "resource/physical_request.h"
#include "ris/queries.h"
#include "ris/ris.h"

namespace {

constexpr u32 LATER_COMPLETION_SLEEP_TICKS = 10;

} // namespace

// ---- Completion

void RPI_complete_request(physical_request& request)
{
    const u32 drive = request.actual_drive;
    rpi_drive_info& info = rpi_record(drive);
    u32 unit = info.volume;
    if (!assigned(info) && global_ris != nullptr) {
        for (u8 each : units_in_use()) {
            if (volume_state_unlocked(current_layout(each)) == VOLUME_RPI_ONGOING &&
                (drive_in_unit(drive, each) || spare_for_unit(drive, each))) {
                unit = each;
                break;
            }
        }
    }

    section_guard guard;
    if (info.outstanding != 0)
        info.outstanding--;
    forget_in_flight(drive, request.block);

    if (request_failed(request.driver_status) || !drive_params[drive].drive_present) {
        guard.leave();
        if (drive_params[drive].drive_present) {
            info.flags |= RPI_FAIL_PENDING;
            info.fail_reason = DRIVE_FAIL_WRITE_RETRY;
        }
        release_request(request);
        return;
    }

    if (pdd_total(drive) > info.outstanding)
        info.queue_depth = 1;
    if (!assigned(info) || !may_issue(drive, info.volume)) {
        const bool complete = claim_completion(unit);
        guard.leave();
        release_request(request);
        if (complete)
            RPI_complete_unit(unit);
        return;
    }

    unmap_parameters* list = list_of(request);
    logical_request& logical = *request.logical;
    const zeroing kind = request.cdb[0] == SCSI_UNMAP ? zeroing::unmap
                         : request.cdb[0] == SCSI_WRITE_SAME_10 || request.cdb[0] == SCSI_WRITE_SAME_16
                             ? zeroing::write_same
                             : zeroing::zero_write;
    sanitize_physical(request);
    build_next_command(request, logical, drive, kind, list);
    queue_elevator_request(request);
}

void RPI_complete_unit_in_bkgnd()
{
    if (!rpi_initialized || global_ris == nullptr)
        return;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        const u32 drive = RPI_unit_cmplt_later[unit];
        if (drive >= MAX_DRIVES)
            continue;
        if (rpi_record(drive).outstanding != 0)
            continue; // its commands have yet to come back
        if (unit_in_use(unit) && volume_state_unlocked(current_layout(unit)) == VOLUME_RPI_ONGOING &&
            is_complete(rpi_record(drive))) {
            OS_sleep(LATER_COMPLETION_SLEEP_TICKS);
            bool complete = false;
            {
                section_guard guard;
                complete = current_layout(unit).replacement_map[drive] == drive && claim_completion(unit);
            }
            if (complete)
                RPI_complete_unit(unit);
        }
        RPI_unit_cmplt_later[unit] = NO_DRIVE;
    }

    // A unit whose drives have all finished, with nothing in flight, has no completion left to finish it: a drive
    // left with nothing outstanding, or a restart point stored at the end.
    for (u8 unit : units_in_use()) {
        bool complete = false;
        {
            section_guard guard;
            complete = RPI_unit_cmplt_later[unit] == NO_DRIVE && has_record_of(unit, current_layout(unit)) &&
                       claim_completion(unit);
        }
        if (complete)
            RPI_complete_unit(unit);
    }
}
