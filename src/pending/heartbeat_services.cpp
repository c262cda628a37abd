// Stand-in: a controller without fault injection, performance statistics or a write cache. What the heartbeat
// asks of them each second does nothing.
#include "cache/write_limits.h"
#include "monitor/fault_injection.h"
#include "monitor/monitor.h"
#include "monitor/statistics.h"

bool fault_injection_enabled;

void fault_injection_tick() {}

void pms_timer_tick() {}

void adjust_vol_max_write_cache_lines() {}
