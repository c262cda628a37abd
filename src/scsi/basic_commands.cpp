// The commands that need to know nothing about their target.
#include "scsi/basic_commands.h"

#include "core/host_copy.h"
#include "log/lockup.h"
#include "log/log.h"

command_result scsi_no_op(logical_request& /*request*/)
{
    return COMMAND_COMPLETE;
}

// Sense data travels with the command that failed, so there is never any left to ask for.
command_result scsi_RequestSense(logical_request& request)
{
    struct {
        fixed_sense_data sense;
        u8 padding[2];
    } reply{};
    reply.sense.response_code = SENSE_FIXED;
    reply.sense.additional_length = sizeof(reply.sense) - SENSE_HEADER_SIZE;
    copy_to_host(request, &reply, sizeof(reply));
    return COMMAND_COMPLETE;
}

command_result scsi_drop_dead(logical_request& /*request*/)
{
    UART_Print("DROP_DEAD received\n");
    // Its lockup line names the SCSI target as the controller's logs always have, whichever file holds the handler.
    lockup_at(__func__, "scsi/scsi", __LINE__, LU_DROP_DEAD);
}
