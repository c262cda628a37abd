// The way of a finished request from a back-end into the firmware.
#pragma once

#include "platform/types.h"

struct physical_request;

// Takes the request off the drive's counts, lets the drive go on, and retries or completes the request. It allocates
// nothing, and starts at most one further request of the drive. The request may be free afterwards.
u32 PAL_HISR(physical_request& request);

// Enters a failed request in the error logs and the drive's counters, and prints a hard failure.
void PAL_API_LogErrors(physical_request& request);

// The error that fault injection wants the next good completion of each chosen drive to carry.
struct injected_error {
    bool enabled;
    u32 drives; // each is taken off as it gets its error
    u8 iop_error;
    u8 iop_scsi_status;
    u8 sense_byte_0;
    u8 sense_key;
    u8 sense_code;
    u8 sense_qualifier;
    u32 information;
};

extern injected_error pal_injected_error;

// Gives the request that error if its drive is chosen, whether or not injection is enabled.
void PAL_API_SetupInjectedError(physical_request& request);
