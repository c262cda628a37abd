// REPORT and SET DEVICE IDENTIFIER: a volume's label, and the tag kept beside it, which the host reads and writes.
//
// Setting the identifier is the one command of the SCSI target that changes the configuration; it is saved at once.
#include "core/host_copy.h"
#include "os/section.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "ris/ris.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "wire/scsi_pages.h"

namespace {

const identifier_cdb& cdb_of(const logical_request& request)
{
    return view_as<identifier_cdb>(request.cdb);
}

bool asks_for(const logical_request& request, u8 service_action)
{
    return (cdb_of(request).service_action & SERVICE_ACTION_MASK) == service_action;
}

static_assert(sizeof(logical_unit::volume_label) == DEVICE_LABEL_SIZE);
static_assert(sizeof(logical_unit::label_tag) == sizeof(device_identifier_parameters::tag));

} // namespace

command_result scsi_MaintenanceIn(logical_request& request)
{
    if (refused_for_controller(request) || sanity_check_logical_unit(request) == nullptr)
        return COMMAND_COMPLETE;
    if (!asks_for(request, SERVICE_REPORT_IDENTIFIER))
        return refuse_cdb_field(request);

    const logical_unit& record = unit_record(request.unit);
    device_identifier_data reply = {};
    reply.length = sizeof(reply) - sizeof(reply.length);
    reply.tag = record.label_tag;
    vmk_Memcpy(reply.label, record.volume_label, sizeof(reply.label));
    send_reply(request, &reply, sizeof(reply), cdb_of(request).length);
    return COMMAND_COMPLETE;
}

command_result scsi_MaintenanceOut(logical_request& request)
{
    if (refused_for_controller(request))
        return COMMAND_COMPLETE;
    if (!asks_for(request, SERVICE_SET_IDENTIFIER) || cdb_of(request).length != sizeof(device_identifier_parameters))
        return refuse_cdb_field(request);
    if (sanity_check_logical_unit(request) == nullptr)
        return COMMAND_COMPLETE;

    // The tag is kept as the host's four bytes lie, so a report gives them back in the opposite order. What a short
    // buffer leaves out is zeros, not what was there before.
    device_identifier_parameters parameters = {};
    copy_from_host(request, &parameters, sizeof(parameters));
    {
        const section_guard guard;
        logical_unit& record = unit_record(request.unit);
        vmk_Memcpy(&record.label_tag, parameters.tag, sizeof(parameters.tag));
        vmk_Memcpy(record.volume_label, parameters.label, sizeof(record.volume_label));
    }
    save_ris();
    return COMMAND_COMPLETE;
}
