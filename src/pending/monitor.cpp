// Stand-in: a controller without monitor and performance data of its drives. Its counters count nothing and it
// writes no history to a drive. The requests to the background task are still kept, for whoever raises them.
#include "monitor/monitor.h"

#include "resource/request_status.h"

bool mp_save_needed_due_to_drive_errors;
bool predictive_failure_service_needed;

void read_performance_counter(u32 /*drive*/) {}

// Nothing is written, so nothing is recorded.
u8 save_acl_data(u32 /*drive*/, physical_request& /*request*/, u8 /*reason*/)
{
    return REQUEST_FAILED;
}

// There is no record to write.
void save_performance_data_locked(u32 /*drive*/) {}
void save_mp_data_during_cache_flush_command() {}

void mp_add(u32 /*drive*/, monitor_parameter /*parameter*/, u32 /*amount*/) {}

u64 mp_get(u32 /*drive*/, monitor_parameter /*parameter*/)
{
    return 0;
}

void update_start_unit_time(const physical_request& /*request*/) {}

bool mp_command_pending;

// There is no record on the drive to read.
void read_hot_plugged_mp_data(u32 /*drive*/, physical_request* /*request*/, logical_request* /*logical*/) {}

// Kept for the host's monitor status, which nothing reads yet.
u16 mp_status;
