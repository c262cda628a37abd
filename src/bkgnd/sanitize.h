// A SAS drive that erases itself: the probe of its sanitize support, the start and the polls of a block erase, its
// end, and the recognition of one that a reset or a loss of power interrupted.
//
// While a sanitize runs the drive is offline (reason 128) and hidden: `drive_present` is 0 between the polls.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// drive_parameters::sanitize_support
enum : u8 {
    SANITIZE_CRYPTO_ERASE = 0x01,
    SANITIZE_BLOCK_ERASE = 0x02,
    SANITIZE_FOUND_RUNNING = 0x40,
    SANITIZE_UNSUPPORTED = 0x80,
};

// drive_parameters::sanitize_request
enum : u16 {
    SANITIZE_REQUEST_BLOCK_ERASE = 0x08,
    SANITIZE_REQUESTED = 0x80,
};

// Starts a block erase of the drive, or looks at the one that runs, no more than once in 512 ticks. 2 while it is
// started or running, 4 when it was refused or failed.
u8 sanitize_drive(u32 drive, u8 support);
// One poll of a running sanitize's progress; the result of its last command.
u8 erase_sense_sanitize_progress_SAS(u32 drive);
// Whether the drive says that it is sanitizing.
bool erase_sanitize_running_SAS(physical_request& request, logical_request& logical, u32 drive);
// Marks the drive as resuming a sanitize that it reports.
u8 erase_recover_sanitize_state(u32 drive);
// Whether the drive's sanitize has been started or taken up, and has not ended.
bool erase_sanitize_active(u32 drive);
// Whether some drive is sanitizing.
bool erase_sanitize_needed();
// Sets or clears the sanitize's bit of the erase work by that.
void erase_update_sanitize_needed();

// The background erase's step for a sanitizing drive: polls it, and brings it back when it has finished. The status of
// the poll, or REQUEST_GOOD when the drive has nothing to do.
u8 erase_sanitize_step(u32 drive);
