// A module that logs how often it has been started since its globals were fresh, and leaves behind what it is told to.
#include "platform/module.h"
#include "platform/print.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "wire/serial_output.h"

namespace {

int leave_thread;
int leave_timer;
int starts;
timer_list timer = {.function = [](uintptr_t) {}};

} // namespace

// An exported inline variable keeps a module in memory, unless the module is built for unloading.
MODULE_EXPORT inline int inline_starts;
MODULE_EXPORT inline char sob_buffer[SOB_SIZE];

MODULE_PARAMETER(leave_thread, "Leave a thread running at unload.");
MODULE_PARAMETER(leave_timer, "Leave a timer armed at unload.");

int init_module()
{
    printk("<6>start %d/%d\n", ++starts, ++inline_starts);
    vmk_Snprintf(sob_buffer, SOB_SIZE, "hello");
    if (leave_thread)
        wake_up_process(kthread_create([](void*) { sleep_ticks(MAX_TIMER_TICKS); }, nullptr, "sleeper"));
    if (leave_timer)
        mod_timer(&timer, get_jiffies() + 3600 * HZ);
    return 0;
}

void cleanup_module()
{
    vmk_Snprintf(sob_buffer, SOB_SIZE, "hello, goodbye");
}
