// Sense data for the host, and the unit attentions that each volume owes it.
#include "parse/sense.h"

#include "core/dispatch.h"
#include "log/log.h"
#include "os/section.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "wire/ris.h"

namespace {

constexpr u8 ASCQ_ATTACHMENT_FAILED = 0x06;
constexpr u8 ASCQ_INTERNAL_RESET = 0x04;
constexpr u8 ASCQ_LUN_RESET = 0x0C;
constexpr u8 ASCQ_VOLUME_SET_REASSIGNED = 0x0C;

struct state_answer {
    u8 state;
    u8 status;
    u8 key;
    u8 asc;
    u8 ascq;
};

constexpr state_answer vol_state_to_sense_data[] = {
    {VOLUME_FAILED, REQUEST_FAILED, SENSE_HARDWARE_ERROR, ASC_UNIT_FAILURE, ASCQ_UNIT_FAILURE},
    {VOLUME_UNUSED, REQUEST_INVALID, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_CONFIGURED, 0},
    {VOLUME_WRONG_REPLACE, REQUEST_FAILED, SENSE_HARDWARE_ERROR, ASC_CONFIGURATION_FAILURE, ASCQ_ATTACHMENT_FAILED},
    {VOLUME_LOOSE_CABLE, REQUEST_FAILED, SENSE_HARDWARE_ERROR, ASC_CONFIGURATION_FAILURE, ASCQ_ATTACHMENT_FAILED},
    {VOLUME_OVERHEATED, REQUEST_FAILED, SENSE_NOT_READY, ASC_WARNING, ASCQ_TEMPERATURE_EXCEEDED},
    {VOLUME_NOT_AVAILABLE, REQUEST_FAILED, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_FORMAT_IN_PROGRESS},
    {VOLUME_SCSI_ID_CONFLICT, REQUEST_FAILED, SENSE_HARDWARE_ERROR, ASC_CONFIGURATION_FAILURE, ASCQ_ATTACHMENT_FAILED},
    {VOLUME_ERASING, REQUEST_INVALID, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_FORMAT_IN_PROGRESS},
    {VOLUME_EJECTED, REQUEST_INVALID, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_CONFIGURED, 0},
    {VOLUME_RPI_ONGOING, REQUEST_INVALID, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_FORMAT_IN_PROGRESS},
    {VOLUME_RPI_PENDING, REQUEST_INVALID, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_FORMAT_IN_PROGRESS},
};

struct attention_answer {
    u32 reasons;
    u8 asc;
    u8 ascq;
};

// The first that applies is reported, and stands for them all.
constexpr attention_answer attention_answers[] = {
    {UA_CONTROLLER_RESET, ASC_RESET_OCCURRED, ASCQ_INTERNAL_RESET},
    {UA_LUN_RESET, ASC_RESET_OCCURRED, ASCQ_LUN_RESET},
    {UA_CONFIGURATION_CHANGED | UA_MEDIUM_MAY_HAVE_CHANGED, ASC_MEDIUM_MAY_HAVE_CHANGED, 0},
    {UA_VOLUME_SET_REASSIGNED, ASC_CONDITIONS_CHANGED, ASCQ_VOLUME_SET_REASSIGNED},
};

attention_answer answer_for(u32 reasons)
{
    for (const attention_answer& answer : attention_answers) {
        if (reasons & answer.reasons)
            return answer;
    }
    return {reasons, ASC_NONE, 0};
}

bool passes_unit_attention(const logical_request& request)
{
    const auto& cdb = view_as<ciss_cdb>(request.cdb);
    return cdb.opcode == SCSI_INQUIRY || (cdb.opcode == SCSI_CISS_DATA_IN && cdb.command == BMIC_GET_RAID_LAYOUT_MAP);
}

u32 take_unit_attentions(u8 unit)
{
    const section_guard guard;
    const u32 reasons = ldd[unit].pending_unit_attentions;
    ldd[unit].pending_unit_attentions = 0;
    return reasons;
}

} // namespace

u8 build_sense_data(ciss_error_info& info, u8 status, u8 key, u8 asc, u8 ascq)
{
    auto& sense = view_as<fixed_sense_data>(info.SenseInfo);
    sense.response_code = SENSE_FIXED;
    sense.key = key;
    sense.information = 0;
    sense.additional_length = sizeof(sense) - SENSE_HEADER_SIZE;
    sense.asc = asc;
    sense.ascq = ascq;

    info.ScsiStatus = status;
    info.SenseLen = status == IOP_STATUS_CHECK_CONDITION ? sizeof(sense) : 0;
    return info.SenseLen;
}

void set_check_condition(ciss_error_info& info, u8 key, u8 asc, u8 ascq)
{
    info.CommandStatus = CISS_TARGET_STATUS;
    build_sense_data(info, IOP_STATUS_CHECK_CONDITION, key, asc, ascq);
}

void end_unmoved(logical_request& request, u8 key, u8 asc, u8 ascq)
{
    if (request.parent == nullptr)
        return;
    ciss_error_info& info = request.parent->error_info;
    set_check_condition(info, key, asc, ascq);
    info.ResidualCnt = static_cast<u32>(sg_byte_count(request));
}

command_result refuse_command(logical_request& request, u8 key, u8 asc, u8 ascq)
{
    end_unmoved(request, key, asc, ascq);
    return finish_command(request, REQUEST_INVALID);
}

command_result finish_command(logical_request& request, u8 status)
{
    request.status = status;
    return COMMAND_COMPLETE;
}

command_result scsi_invalid_command(logical_request& request)
{
    sob_alert("Invalid command, req_type=0x%08X, cmd=0x%02X, opcode=0x%02X\n", request.request_type, request.command,
              request.cdb[0]);
    return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
}

unit_config* sanity_check_logical_unit(logical_request& request)
{
    unit_config* layout = get_logical_data(request.unit);
    if (layout != nullptr && in_use(*layout))
        return layout;
    refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED);
    return nullptr;
}

void build_volume_state_specific_sense_data(logical_request& request, u8 state)
{
    request.status = REQUEST_FAILED;
    if (!(request.request_type & REQ_HOST_COMMAND))
        return;
    for (const state_answer& answer : vol_state_to_sense_data) {
        if (answer.state == state) {
            request.status = answer.status;
            end_unmoved(request, answer.key, answer.asc, answer.ascq);
            return;
        }
    }
}

u8 SetPendingUAcondition(u32 unit, u32 reasons)
{
    if (unit >= MAX_UNITS)
        return REQUEST_FAILED;
    const section_guard guard;
    ldd[unit].pending_unit_attentions |= reasons;
    return REQUEST_GOOD;
}

u8 ClearPendingUAconditions(u32 unit)
{
    if (unit >= MAX_UNITS)
        return REQUEST_FAILED;
    take_unit_attentions(static_cast<u8>(unit));
    return REQUEST_GOOD;
}

bool ProcessPendingUAcondition(logical_request& request)
{
    if (!IoPathVars.report_unit_attentions || passes_unit_attention(request))
        return false;

    if (request.unit >= MAX_UNITS) {
        end_unmoved(request, SENSE_NOT_READY, ASC_NOT_READY);
        return true;
    }
    const u32 reasons = take_unit_attentions(request.unit);
    if (reasons == 0)
        return false;
    const attention_answer answer = answer_for(reasons);
    end_unmoved(request, SENSE_UNIT_ATTENTION, answer.asc, answer.ascq);
    UART_Print("Returning Unit Attention, U%02u\n", request.unit);
    return true;
}
