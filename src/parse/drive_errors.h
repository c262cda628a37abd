// What is remembered of failed drive requests: each drive's ring of errors, its monitor counters, and SMART trips.
//
// These run on the completion path, inside the firmware-wide section.
#pragma once

#include "platform/types.h"

struct physical_request;

// Until the drives' monitor data has been read, errors wait in a list of their own.
extern bool mp_data_has_been_read;

void log_drive_error(const physical_request& request);
// Moves that list into the rings. Enters the section itself.
void retrieve_startup_errors();

// Also turns the abort of a request that had timed out into a time-out.
void monitor_stats(physical_request& request);

void set_smart_trip_detected(u32 drive, u8 ascq);
