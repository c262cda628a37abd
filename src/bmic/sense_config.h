// The BMIC commands that tell the management tools how the configuration looks: a unit's identity (ID_UNIT and
// ID_UNIT_EXT), its state with its drive maps and progress (SENSE_UNIT_STATUS, SENSE_ORIG_UNIT_STATUS), its layout in
// the buffer that SET_CONFIG takes (SENSE_CONFIG, SENSE_ORIG_CONFIG) and the mirror partner of each drive
// (SENSE_MIRROR_PAIRS).
//
// Each builds its whole reply in pool 0, copies it to the host and completes at once. They run in the PARSE task and
// read the configuration, the background operations' progress and the drive records without a lock: a reply is a
// snapshot. None reads a drive.
#pragma once

#include "core/host_copy.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"

command_result bmic_identify_logical_drive(logical_request& request);
command_result bmic_sense_logical_drive_status(logical_request& request);
command_result bmic_sense_configuration(logical_request& request);
command_result bmic_sense_mirror_drive_pair_info(logical_request& request);

struct unit_config;

// The layout that a sense command reads: for the ORIG variants that from before a pending expansion. Null when the
// unit does not exist for the command.
const unit_config* sensed_layout(const logical_request& request, bool before_expansion);

// Allocates the reply zeroed in pool 0, lets `fill` write it, sends it whole from the start of the host's buffer and
// frees it.
template <typename Reply>
command_result send_sense_reply(logical_request& request, void (*fill)(logical_request&, Reply&))
{
    auto* reply = mem_alloc_zeroed<Reply>(MEM_LPRAM, MEM_WAIT);
    fill(request, *reply);
    copy_to_host(request, reply, sizeof(Reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}
