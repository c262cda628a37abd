// Drives fail, go offline, come back and predict their failure. Each entry records the event in every unit that the
// drive serves, asks for spares, and saves the configuration.
//
// Any task may call them, inside the section or outside. They leave the section whenever they sleep.
#pragma once

#include "wire/ris.h"

struct physical_request;

// Print the command and the sense data that failed a drive.
extern bool verbose_drive_failure;

// The self-test that a failed drive was told to run, and the tick of its start.
extern bool dst_running[MAX_DRIVES];
extern u32 dst_start_time[MAX_DRIVES];

// With a request, which is then used for them, the drive gets its last commands. The reason is a drive_failure_reason.
void fail_drive(u32 drive, physical_request* request, u8 reason);
void predictive_fail_drive(u32 drive);

// An offline drive stays present, but serves no unit.
void drive_go_offline(u8 drive, u8 reason);
void drive_go_online(u8 drive);
