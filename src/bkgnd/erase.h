// Erasing and sanitizing drives and units.
#pragma once

#include "platform/types.h"
#include "wire/limits.h"

struct logical_request;
struct physical_request;

// Whether an erase of the unit, or for ALL_UNITS of any, is queued or running.
bool erase_pending(u32 unit);
// Whether an erase is writing its pattern to the drive now.
bool erase_is_overwriting(u32 drive);

// Finds out whether the drive can sanitize itself, and takes up a sanitize that it reports at start-up or as it is
// plugged in. It fails, as an internal command does, when the drive is not ready. `buffer` holds 14 bytes.
u8 erase_sense_sanitize_support_SAS(physical_request& request, logical_request& logical, void* buffer, u32 drive);

// An erase word: the state in bits 0-2, the pattern or sanitize type in bits 3-4, bit 7 for a sanitize, the percentage
// done or a reason in bits 8-14, and bit 15 to fail the drive once it is erased.
enum : u16 {
    ERASE_STATE_MASK = 0x0007,
    ERASE_QUEUED = 1,
    ERASE_RUNNING = 2,
    ERASE_COMPLETE = 3,
    ERASE_FAILED = 4,
    ERASE_TYPE_BLOCK = 0x0008,
    ERASE_TYPE_MASK = 0x0018,
    ERASE_SANITIZE = 0x0080,
    ERASE_PERCENT_SHIFT = 8,
    ERASE_PERCENT_MASK = 0x7F00,
    ERASE_FAIL_AFTERWARDS = 0x8000,
    // A sanitize that the drive was found running.
    ERASE_SANITIZE_TAKEN_UP = ERASE_SANITIZE | ERASE_TYPE_MASK | ERASE_RUNNING,
};

// The reason of a drive kept offline by an erase.
constexpr u8 ERASE_OFFLINE_REASON = 128;

struct erase_progress {
    u16 erase_state;
};
// One record for each drive.
extern erase_progress ep_p[MAX_DRIVES];
// Copies the drive's word into the configuration, when one is loaded.
void erase_store_word(u32 drive);

// erase_needed
enum : u8 {
    ERASE_NEEDED_OVERWRITE = 0x01,
    ERASE_NEEDED_SANITIZE = 0x80,
};
extern u8 erase_needed;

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

// Takes up the erases that the loaded configuration records. Nothing without a configuration.
void erase_restart();

// The overwrite erase: takes up the units' erases after a restart, resumes a drive's queued or running overwrite, and
// ends or clears a unit's erase.
void erase_restart_units();
void erase_resume_drive(u32 drive);
void erase_abort_unit(u8 unit, u8 reason);

bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq);
// Whether a sanitize of the drive is under way, though the drive is not present meanwhile.
bool is_drive_params_set_for_sanitizing(u32 drive);
// Forgets the sanitize of a drive that was removed.
void erase_clear_sanitize_params(u32 drive);

// One step of the erase or sanitize that is pending.
void erase();
