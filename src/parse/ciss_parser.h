// From a host's command block to a logical request. Whatever the host sent is checked here, once.
#pragma once

#include "resource/listbuff.h"
#include "resource/logical_request.h"

// Set when a command got a unit attention in place of a request.
extern bool PendingUAconditionProcessed;

// Only in the PARSE task, into a request freshly taken from the pool. Null when the command is refused; the request is
// then freed, and the envelope says why.
logical_request* parse_ciss_request(listbuff& envelope, logical_request& request);
// True refuses the request, with its error information filled.
bool sanity_check_sg(logical_request& request);
void parse_deallocate_bad_logical(logical_request& request);

// Names the offending field of the command block; with a text, logs the command too.
void BuildInvalidCmdInfo(const char* text, listbuff& envelope, u32 offset, u8 size, u32 value);
