// What the host learns of a physical request that did not end cleanly.
#include "ciss/config_table.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/sense_info.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/listbuff.h"
#include "util/bits.h"

namespace {

constexpr u32 ATA_RETURN_SENSE_SIZE = 22;
constexpr u8 NO_ADAPTER_RESPONSE = 0xFF;

// This model fails the command that gives it new firmware, although it takes the firmware.
constexpr char FAILS_WHEN_FLASHED[] = "Maxtor 6H500F0";
constexpr u32 FLASH_RESTART_TICKS = 300;

bool failed_by_flashing(const physical_request& request)
{
    return request.cdb[0] == SCSI_WRITE_BUFFER && vmk_Memcmp(drive_params[request.actual_drive].inquiry().product,
                                                             FAILS_WHEN_FLASHED, sizeof(FAILS_WHEN_FLASHED) - 1) == 0;
}

u32 sense_length(const physical_request& request)
{
    if (is_descriptor_format(request.iop_sense))
        return min(request.iop_sense.descriptor.additional_length + SENSE_HEADER_SIZE, IOP_SENSE_SIZE);
    if (request.cdb[0] == SCSI_ATA_PASS_THROUGH_12 || request.cdb[0] == SCSI_ATA_PASS_THROUGH_16)
        return ATA_RETURN_SENSE_SIZE;
    return request.iop_scsi_status == IOP_STATUS_CHECK_CONDITION ? sizeof(fixed_sense_data) : 0;
}

void report_device_status(const physical_request& request, ciss_error_info& info)
{
    if (failed_by_flashing(request)) {
        UART_Print("Flashing Maxtor drive\n");
        info.CommandStatus = CISS_SUCCESS;
        request.logical->status = REQUEST_GOOD;
        OS_sleep(FLASH_RESTART_TICKS);
        return;
    }
    info.ScsiStatus = request.iop_scsi_status;
    info.SenseLen = static_cast<u8>(sense_length(request));
    vmk_Memcpy(info.SenseInfo, request.iop_sense.bytes, max<u32>(info.SenseLen, sizeof(fixed_sense_data)));
}

void report_pass_through(const physical_request& request, ciss_error_info& info)
{
    info.MoreInfo.device.adapter_error = request.iop_error;
    switch (request.iop_error) {
    case IOP_OK:
        break;
    case IOP_ABORTED:
    case IOP_BUS_RESET:
    case IOP_DEVICE_RESET:
    case IOP_LUN_RESET:
    case IOP_FAILED_BY_FIRMWARE:
        info.CommandStatus = CISS_ABORTED;
        break;
    case IOP_SELECTION_TIMEOUT:
    case IOP_INVALID_FUNCTION:
        info.CommandStatus = CISS_HARDWARE_ERROR;
        break;
    case IOP_DATA_OVERRUN:
        info.CommandStatus = CISS_DATA_OVERRUN;
        info.ResidualCnt = 0;
        break;
    case IOP_PROTOCOL_ERROR:
        info.CommandStatus = CISS_PROTOCOL_ERROR;
        break;
    case IOP_DATA_UNDERRUN:
        info.CommandStatus = CISS_DATA_UNDERRUN;
        info.ResidualCnt = request.iop_residual;
        if (request.logical->request_type & REQ_PHYSICAL_DEVICE)
            report_device_status(request, info);
        break;
    case IOP_TERMINATED_EXTERNALLY:
        info.CommandStatus = CISS_UNSOLICITED_ABORT;
        break;
    case IOP_DEVICE_STATUS:
        info.CommandStatus = CISS_TARGET_STATUS;
        info.ResidualCnt = request.iop_residual;
        report_device_status(request, info);
        break;
    default:
        info.CommandStatus = CISS_TIMEOUT;
        report_device_status(request, info);
    }
}

bool host_addressed_the_device(const physical_request& request)
{
    const u32 kind = request.logical->request_type;
    if (request.originator_code == ORIG_PASS_THROUGH)
        return kind & (REQ_PHYSICAL_DEVICE | REQ_DEVICE_LUN);
    return kind & REQ_PHYSICAL_DEVICE && request.originator_code != ORIG_INTERNAL_COMMAND;
}

bool host_wants_transport_report(const physical_request& request)
{
    return SAEER_enabled && request.iop_scsi_status > IOP_STATUS_LAST_OF_DEVICE &&
           (request.originator_code == ORIG_HOST_IO || request.originator_code == ORIG_PASS_THROUGH);
}

void report_transport_error(const physical_request& request, ciss_error_info& info)
{
    ciss_device_error& error = info.MoreInfo.device;
    const bool answered = request.pal.response[0] != 0;
    error.response[0] = answered ? request.pal.response[0] : request.iop_scsi_status;
    error.response[1] = answered ? request.pal.response[1] : NO_ADAPTER_RESPONSE;
    error.command_status = static_cast<u8>(info.CommandStatus);
    error.adapter_error = request.iop_error;
    info.CommandStatus = CISS_TRANSPORT_REPORT;
}

} // namespace

void complete_task_process_error(physical_request& request)
{
    logical_request& logical = *request.logical;
    {
        const section_guard guard;
        logical.status = merged_status(logical.status, request.driver_status);
    }
    if (logical.parent == nullptr)
        return;
    if (host_addressed_the_device(request))
        report_pass_through(request, logical.parent->error_info);
    if (host_wants_transport_report(request))
        report_transport_error(request, logical.parent->error_info);
}
