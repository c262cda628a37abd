// Stand-in: a controller without fault injection or performance statistics. What the heartbeat asks of them each
// second does nothing.
#include "monitor/fault_injection.h"
#include "monitor/monitor.h"
#include "monitor/statistics.h"

bool fault_injection_enabled;

void fault_injection_tick() {}

void pms_timer_tick() {}
