// The table of firmware services through which the diagnostics reach the rest of the firmware.
#pragma once

#include "resource/logical_request.h"

constexpr u32 DIAG_SERVICE_COUNT = 67;

// Functions and the addresses of records as 64-bit words; 0 for a service that this firmware does not offer.
extern u64 DiagPtrs[DIAG_SERVICE_COUNT];
extern command_result (*DiagMain)(logical_request& request, const u64* services);

// Fills the table. At start-up `announce` also says so, and makes the diagnostics reachable.
void DIAG_Init(bool announce);
// Adds the first adapter's carrier operations, which exist only once the adapter is set up.
void DIAG_Init_after_PAL_Init();
// The handler of DIAGS_PASS_THRU.
command_result bmic_diags_pass_thru_special(logical_request& request);
