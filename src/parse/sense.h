// The answers that all command handlers share: sense data, refusals and unit attentions.
#pragma once

#include "resource/listbuff.h"
#include "resource/logical_request.h"

// Writes the status (an iop_status) and fixed-format sense data, but no command status. Answers the sense length.
u8 build_sense_data(ciss_error_info& info, u8 status, u8 key, u8 asc, u8 ascq);
// A whole check condition: command status, SCSI status and sense data.
void set_check_condition(ciss_error_info& info, u8 key, u8 asc, u8 ascq = 0);

// A host command that ends in this check condition before any of its data moved: its residual is the whole of the
// host's buffer, as a device reports it.
void end_unmoved(logical_request& request, u8 key, u8 asc, u8 ascq = 0);
// For `return refuse_command(...)`: the request is invalid and, if it has an envelope, ends in this check condition,
// with none of its data moved.
command_result refuse_command(logical_request& request, u8 key, u8 asc, u8 ascq = 0);
// For `return finish_command(...)`: only sets the request's status.
command_result finish_command(logical_request& request, u8 status);

// The handler of everything that is not supported.
command_result scsi_invalid_command(logical_request& request);

// The layout of the request's volume; null, with the request refused, when there is no such volume.
unit_config* sanity_check_logical_unit(logical_request& request);
// Fails a request that this volume state does not allow.
void build_volume_state_specific_sense_data(logical_request& request, u8 state);

// Why a volume has a unit attention pending.
enum : u32 {
    UA_CONTROLLER_RESET = 0x01,
    UA_LUN_RESET = 0x02,
    UA_CONFIGURATION_CHANGED = 0x04,
    UA_MEDIUM_MAY_HAVE_CHANGED = 0x08,
    UA_VOLUME_SET_REASSIGNED = 0x10,
};

// Both answer REQUEST_GOOD, or REQUEST_FAILED for a unit that cannot exist.
u8 SetPendingUAcondition(u32 unit, u32 reasons);
u8 ClearPendingUAconditions(u32 unit);
// True when the request's envelope now holds a unit attention, and the command must not run.
bool ProcessPendingUAcondition(logical_request& request);
