// The replies and refusals that the SCSI target's handlers share.
#include "scsi/target_reply.h"

#include "core/host_copy.h"
#include "parse/sense.h"
#include "resource/listbuff.h"
#include "util/bits.h"

void send_reply(logical_request& request, const void* reply, u32 length, u32 allocation)
{
    copy_to_host(request, reply, min(length, allocation));
    if (allocation > length)
        report_short_reply(request, length, allocation);
}

void report_short_reply(logical_request& request, u32 length, u32 allocation)
{
    const u64 buffer = sg_byte_count(request);
    const u64 offered = min<u64>(allocation, buffer);
    const u64 moved = min<u64>(length, buffer);
    if (offered > moved)
        report_underrun(request, static_cast<u32>(offered - moved));
}

void report_underrun(logical_request& request, u32 missing)
{
    if (request.parent == nullptr)
        return;
    ciss_error_info& info = request.parent->error_info;
    info.CommandStatus = CISS_DATA_UNDERRUN;
    info.ResidualCnt = missing;
}

command_result refuse_cdb_field(logical_request& request)
{
    return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
}

bool refused_for_controller(logical_request& request)
{
    if (!(request.request_type & REQ_CONTROLLER_SCSI))
        return false;
    scsi_invalid_command(request);
    return true;
}
