// Stand-in: a controller without fault injection, performance statistics, sampling for the management processor,
// monitor collection after a hot plug or a write cache. What the heartbeat asks of them each second does nothing.
#include "cache/write_limits.h"
#include "monitor/fault_injection.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "monitor/statistics.h"

bool fault_injection_enabled;
u8 mon_perf_after_hotplug_delayed;
bool mon_perf_after_hotplug;

void fault_injection_tick() {}

void pms_timer_tick() {}

void check_for_emp_command() {}

void adjust_vol_max_write_cache_lines() {}
