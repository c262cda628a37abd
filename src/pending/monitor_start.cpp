// Stand-in: a controller that keeps no monitor and performance records of its drives, collects nothing for the black
// box, and has no management processor to share memory with.
#include "monitor/black_box.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "resource/request_status.h"

periodic_sampling ps;

void init_bb_sob_data() {}

void mon_perf_init() {}

// There is no record to read, so nothing is read.
u8 read_monitor_data(u32 /*source*/, u32 /*target*/, physical_request* /*request*/, logical_request* /*logical*/)
{
    return REQUEST_FAILED;
}
