// The IDLE task: it wakes every 50 seconds, reports the memory errors that an interrupt could not, and runs the cache
// memory test once per start.
#include "bkgnd/background.h"
#include "cache/cache.h"
#include "cache/module.h"
#include "diag/diagnostics.h"
#include "hal_norvik/ram.h"
#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/event.h"

namespace {

constexpr u32 IDLE_WAKE_TENTHS = 500; // 50 seconds; nothing signals the event in normal operation

} // namespace

void Idle_Task()
{
    for (;;) {
        OS_event_flags_get(OS_EVENT_IDLE, IDLE_WAKE_TENTHS);
        if (thread_exit())
            return;
        {
            const section_guard guard;
            if (log_ecc_error) {
                log_ecc_error = false;
                log_event(EVENT_ECC_LIMIT);
            }
        }
        if (idle_cache_test_enabled && !idle_cache_test_completed && !diag_data_retention_testing()) {
            initialize_cache_LFSR();
            idle_cache_test_completed = true;
        }
    }
}
