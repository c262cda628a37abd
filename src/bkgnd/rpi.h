// Rapid parity initialisation.
#pragma once

#include "platform/types.h"

struct physical_request;

// One record per device index; only drives 0 to 31 ever take one.
struct rpi_drive_info {
    u32 volume; // the unit being initialised on the drive; NO_UNIT when the record is free
    u8 queue_depth;
    u8 outstanding; // commands in flight
    u8 flags;
    u8 fail_reason;  // for RPI_FAIL_PENDING
    u64 start_block; // the unit's data area on the drive
    u64 end_block;
    u64 curr_block; // the next block to zero; those below are zeroed or covered by a command in flight
};

// rpi_drive_info::flags
enum : u8 {
    RPI_SATA = 0x01, // one command at a time, and UNMAP ranges kept short
    RPI_WRITE_SAME_CAPABLE = 0x02,
    RPI_UNMAP_CAPABLE = 0x04,
    RPI_HALTED = 0x08,
    RPI_FAIL_PENDING = 0x10, // the next background pass fails the drive
};

constexpr u32 RPI_RECORDS = 255;
// The answer of RPI_find_least_drive_progress when no drive of the unit is being initialised.
constexpr u64 RPI_NO_PROGRESS = ~u64{0};

extern rpi_drive_info RPI_info[RPI_RECORDS];
extern bool rpi_initialized;
extern bool rpi_global_halt;

// Probes WRITE SAME and UNMAP, and sets the drive's `support_flags`.
void RPI_check_drive_capability(u32 drive);

// False when the unit is not being initialised, so that the drive needs a rebuild.
bool RPI_add_drive(u32 drive, u32 unit);
// From one unit or ALL_UNITS.
void RPI_remove_drive(u32 drive, u32 unit);
// Starts the unit's initialisation, or queues it behind another unit's that holds one of its drives.
void RPI_handle_unit_request(u32 unit);
// Stops the initialisation of a unit that is deleted or set anew.
void RPI_delete_unit(u32 unit);

// Takes up the initialisations that the loaded configuration records.
void RPI_init();

void RPI_complete_request(physical_request& request);
bool RPI_undergoing_in_drive(u32 drive);
// The lowest block that the unit's drives under initialisation have reached.
u64 RPI_find_least_drive_progress(u32 unit);
// The same, and the drive that is furthest behind; RPI_NO_PROGRESS and NO_DRIVE when none is being initialised.
u64 RPI_find_least_drive_progress(u32 unit, u32& drive);

// One unit, or ALL_UNITS. While halted, no initialisation request is started. Sleeps until none is in flight.
void RPI_halt(u32 unit);
void RPI_resume(u32 unit);

// The background task's two calls in every pass: start what is queued, and finish what has been written.
void RPI_start();
void RPI_complete_unit_in_bkgnd();

// The console's views: the status of every unit, and one drive's record.
void RPI_show_status();
void cli_show_RPI_info(u32 count, const char* const* words);
