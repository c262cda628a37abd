// How the controller's own answers reach the host: cut to what the host asked for, and refused with a reason.
//
// A reply is built whole in the handler's own memory and copied in one go; what the host's buffer cannot hold is left
// out. A handler completes its request at once in every case.
#pragma once

#include "resource/logical_request.h"

// Copies the smaller of the reply and the allocation. An allocation beyond the reply is reported as an underrun.
void send_reply(logical_request& request, const void* reply, u32 length, u32 allocation);
// The underrun of a reply shorter than its allocation: what the host's buffer did not receive of the room that the
// allocation offered. It is counted against the buffer, so it never exceeds it, however long the allocation.
void report_short_reply(logical_request& request, u32 length, u32 allocation);
// The command succeeds with fewer bytes than the host allowed for.
void report_underrun(logical_request& request, u32 missing);

// ILLEGAL REQUEST, invalid field in CDB.
command_result refuse_cdb_field(logical_request& request);

// For commands that only a volume serves: true, with the command refused, when it is for the controller's own LUN.
bool refused_for_controller(logical_request& request);
