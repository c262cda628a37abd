// The drives' monitor and performance data.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// At start-up, before the first drive's record is read.
void mon_perf_init();
// Reads a drive's monitor and performance record from its metadata into `target`, a slot or ALL_DRIVES. A null request
// is taken and freed in the call.
u8 read_monitor_data(u32 source, u32 target, physical_request* request, logical_request* logical);

// Writes the drive's monitor and performance record (or every drive's, for ALL_DRIVES) to its metadata, inside the
// firmware-wide section.
void save_performance_data_locked(u32 drive);

// Notes the time, from which the completion of a START STOP UNIT works out how long the spin-up took.
void read_performance_counter(u32 drive);

// Writes the drive's history into its own log, and answers with the result of that command.
u8 save_acl_data(u32 drive, physical_request& request, u8 reason);

// The numbers of the parameters: the minutes in service and those that count errors.
enum monitor_parameter : u8 {
    MP_SERVICE_MINUTES = 3,
    MP_HARD_READ_ERRORS = 6,
    MP_READS_RETRIED = 7,
    MP_READS_CORRECTED = 8,
    MP_HARD_WRITE_ERRORS = 9,
    MP_WRITES_RECOVERED = 10,
    MP_REALLOCATED_SECTORS = 13,
    MP_TIMEOUTS = 14,
    MP_REBUILDS = 15,            // onto the drive, completed
    MP_REBUILD_READ_ERRORS = 16, // of the sources of a rebuild
    MP_REBUILD_WRITE_ERRORS = 17,
    MP_REMAPPED_BLOCKS = 18,
    MP_MEDIA_FAILURES = 19,
    MP_NOT_READY_FAILURES = 20,
    MP_BUS_FAULTS = 21,
    MP_HOT_PLUGS = 22,
    MP_REMAP_WRITE_ERRORS = 24,
    MP_HARDWARE_ERRORS = 25,
    MP_BAD_TARGET_COUNT = 26,
    MP_ABORTED_COMMANDS = 27,
    MP_SPIN_UP_FAILURES = 28,
    MP_SMART_ERRORS = 31,
    MP_BLOCKS_MARKED_BAD = 32, // made unreadable on purpose, for want of their data
};

// Adds to both copies of a counter.
void mp_add(u32 drive, monitor_parameter parameter, u32 amount);
// A counter's value.
u64 mp_get(u32 drive, monitor_parameter parameter);

// Before the host's cache flush: every drive's record is saved.
void save_mp_data_during_cache_flush_command();

// Requests to the background task.
extern bool mp_save_needed_due_to_drive_errors;
extern bool predictive_failure_service_needed;

// Notes the spin-up time, if the request was a START STOP UNIT.
void update_start_unit_time(const physical_request& request);

// A host command or a locked save uses the drives' monitor records.
extern bool mp_command_pending;

// A drive came back or was put in: its monitor record is read, or started afresh when it belongs to another drive.
void read_hot_plugged_mp_data(u32 drive, physical_request* request, logical_request* logical);

// mp_status
constexpr u16 MP_STATUS_BAE_SEEN = 0x1; // a broadcast asynchronous event, until the host has asked
extern u16 mp_status;
