// The end of the OS layer.
#include "os/teardown.h"

#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/lock.h"
#include "os/memory.h"
#include "os/platform_resources.h"
#include "os/task.h"
#include "os/timer.h"
#include "platform/memory.h"

namespace {

constexpr u32 STOP_WAIT_TICKS = 10 * TICKS_PER_SECOND;

void unmap(void*& mapping)
{
    if (mapping != nullptr)
        iounmap(mapping);
    mapping = nullptr;
}

// The cache adapter's registers are the host driver's to unmap.
void unmap_platform_memory()
{
    platform_resources& platform = drvr_raid_resource_inf;
    while (platform.region_count > 0)
        unmap(platform.regions[--platform.region_count].vaddr);
    unmap(platform.cache_adapter.mem_vaddr);
}

} // namespace

void free_os_resources()
{
    tmr_running = false;
    UART_Print("%s: Calling OS_thread_stop\n", __func__);
    OS_thread_stop();

    if (!firmware_locked_up()) { // else each task goes back out of the firmware when it is woken
        UART_Print("%s: Waiting 10 seconds for threads to stop\n", __func__);
        OS_sleep(STOP_WAIT_TICKS);
        UART_Print("%s: Waited 10 seconds for threads to stop\n", __func__);
    }
    OS_thread_join_all();
    OS_master_timer_delete();

    UART_Print("%s: Removing mutexes created\n", __func__);
    rm_mutex();
    UART_Print("%s: Freeing dynamic memory\n", __func__);
    free_dm();
    UART_Print("%s: Calling iounmap\n", __func__);
    unmap_platform_memory();
    OS_byte_reserve_free();
}

void check_offsets() {}
