// Stand-in: a controller without performance statistics. Nothing turns the sampling on, and nothing is counted.
#include "monitor/statistics.h"

void pms_count_transfer_wait(u32 /*duration*/) {}

void pms_count_drive_command(u32 /*drive*/, bool /*is_read*/) {}

void pms_note_drive_queue_depth(u32 /*drive*/, u32 /*depth*/) {}

void pms_update_vol_flags() {}

void pms_calculate_physical_latency(const physical_request& /*request*/) {}

void pms_note_outstanding_commands(u32 /*count*/) {}

void pms_add_busy_time(u32 /*duration*/) {}

void pms_count_logicals(const logical_request& /*request*/) {}

void pms_calculate_logical_latency(const logical_request& /*request*/) {}

void pms_calculate_cmdlist_latency(const listbuff& /*envelope*/) {}
