// Erasing and sanitizing drives and units.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// Whether an erase of the unit, or for ALL_UNITS of any, is queued or running.
bool erase_pending(u32 unit);
// Whether an erase is writing its pattern to the drive now.
bool erase_is_overwriting(u32 drive);

// Finds out whether the drive can sanitize itself. It fails, as an internal command does, when the drive is not ready.
u8 erase_sense_sanitize_support_SAS(physical_request& request, logical_request& logical, void* buffer, u32 drive);

enum erase_abort_reason : u8 {
    ERASE_ABORT_DRIVE_FAILED = 102,
    ERASE_ABORT_DRIVE_INSERTED = 103,
    ERASE_ABORT_RECONFIGURED = 104,
};

// Not 0 while an erase or a sanitize is pending.
u8 is_erase_needed();
// Of the drive; for NO_DRIVE, of the unit.
void erase_abort(u8 unit, u32 drive, u8 reason);
void erase_set_fail_sanitize_drive(u32 drive);

// Takes up the erases that the loaded configuration records.
void erase_restart();

bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq);
// Whether a sanitize of the drive is under way, though the drive is not present meanwhile.
bool is_drive_params_set_for_sanitizing(u32 drive);
// Forgets the sanitize of a drive that was removed.
void erase_clear_sanitize_params(u32 drive);

// One step of the erase or sanitize that is pending.
void erase();
