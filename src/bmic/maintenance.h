// The host commands that act on the controller and its devices rather than on the configuration: the controller
// reset, the CISS message requests (task management, resets and rescans), the CSMI pass-through, the pass-through to
// the adapter layer, component firmware flashing, the diagnostic option word and a chunked staging buffer.
#pragma once

#include "resource/logical_request.h"

// Set once a controller reset has begun; it stays set until the controller starts again.
extern u8 reset_command_pending;

// Completes its request itself, before the reset.
command_result bmic_reset_command(logical_request& request);
command_result bmic_MessageRequest(logical_request& request);
command_result bmic_csmi_pass_thru(logical_request& request);
// Completes when its physical request does.
command_result bmic_pal_pass_thru(logical_request& request);
command_result bmic_component_flash(logical_request& request);
command_result bmic_debug_set_diags_options(logical_request& request);
command_result bmic_debug_sense_diags_options(logical_request& request);

// A large object that the host sends in numbered chunks, for other components to take.
command_result bmic_collect_buffer(logical_request& request);
command_result bmic_free_collected_buffer(logical_request& request);
// 0 with the buffer and its size, or -1 with null and 0 when there is none.
int get_collect_buffer(void** buffer, u32* size);
