// The firmware's side of the boundary with the host driver: the waits that follow start-up, and the stop at unload.
#include "project_norvik/raidstack.h"

#include "bkgnd/background.h"
#include "bkgnd/rpi.h"
#include "cache/host_path.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "os/teardown.h"
#include "parse/parse_task.h"
#include "qx_tav/callouts.h"
#include "qx_tav/debug.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "wire/limits.h"

namespace {

constexpr char DRIVER[] = "qxtav";
constexpr u32 WAIT_STEP_TICKS = 100;
constexpr u32 LOCKUP_LOOK_TICKS = 10;
constexpr u32 START_WAIT_STEPS = 60;
constexpr u32 START_WARNING_STEPS = 20;
constexpr u32 STOP_WAIT_STEPS = 90;
constexpr u32 SAVE_WAIT_STEP_TICKS = 1;
constexpr u32 SAVE_WAIT_STEPS = 1000;

enum class awaited {
    commands,
    start_up
};

// Sleeps one step of the wait, and less when the firmware locks up meanwhile: a lockup holds the section for good,
// and the kernel drops a load that has not come back within a couple of seconds of that.
void sleep_a_step()
{
    for (u32 slept = 0; slept < WAIT_STEP_TICKS && !firmware_locked_up(); slept += LOCKUP_LOOK_TICKS)
        OS_sleep(LOCKUP_LOOK_TICKS);
}

// Waits up to a minute for the flag, with a warning after twenty seconds, or until the firmware locks up. The caller
// goes on either way, unless it has locked up.
void wait_for(const shared_flag& flag, awaited what)
{
    const bool commands = what == awaited::commands;
    u32 left = START_WAIT_STEPS;
    if (!flag) {
        while (left > 0 && !firmware_locked_up()) {
            sleep_a_step();
            left--;
            if (START_WAIT_STEPS - left == START_WARNING_STEPS)
                QxDebugPrint(0,
                             commands ? "%s:  wait_for_cv_start taking more than 20 sec.\n"
                                      : "%s:  wait_for_cv_init taking more than 20 sec.\n",
                             DRIVER);
            if (flag)
                break;
        }
    }
    if (firmware_locked_up())
        return; // its log is behind the section that the lockup holds
    UART_Print(commands ? "wait_for_cv_start: i= %d.\n" : "wait_for_cv_init: i= %d.\n", left);
    if (left == 0)
        QxDebugPrint(0,
                     commands ? "%s:  wait_for_cv_start took more than %d sec.\n"
                              : "%s:  wait_for_cv_init took more than %d sec.\n",
                     DRIVER, START_WAIT_STEPS);
}

void flush_the_cache()
{
    if (cease_cache_activity(false))
        UART_Print("stop_background_ios: cache flush succeeded!\n");
    else
        UART_Print("stop_background_ios: cache flush failed!!!\n");
    DEBUG_ASSERT_AS(DirtyQLength() == 0 && cache_flush_requests_pending() == 0,
                    "(DirtyQLength() == 0) && (cache.flush_requests_pending == 0)");
}

// Whether the background task owes a save that it can still make.
bool save_owed()
{
    const section_guard guard;
    return save_ris_needed && global_ris != nullptr && !IoPathVars.abnormal_volume_state &&
           !read_unlocked(IoPathVars.driver_disabled);
}

// A task that may not write the configuration itself, as the one that hears of a pulled drive, leaves the save to the
// background task's next pass. That save must reach the drives before the task stops: otherwise they would count the
// pulled member as whole at the next start. A save under way when the task is asked to stop ends before it parks.
void let_the_owed_save_be_made()
{
    for (u32 step = 0; step < SAVE_WAIT_STEPS && save_owed(); step++)
        OS_sleep(SAVE_WAIT_STEP_TICKS);
}

void park_background_task()
{
    for (u32 step = 0; step < STOP_WAIT_STEPS; step++) {
        if (host_background_paused && parse_ready_to_accept_cmd)
            return;
        OS_sleep(WAIT_STEP_TICKS);
    }
    QxDebugPrint(0, "%s:  Unable to stop background task.\n", DRIVER);
}

} // namespace

void wait_for_cv_start()
{
    wait_for(parse_ready_to_accept_cmd, awaited::commands);
}

void wait_for_cv_init()
{
    wait_for(startup_complete, awaited::start_up);
}

void stop_background_ios()
{
    if (firmware_locked_up()) {
        // The firmware stopped for good at the lockup: no save, flush or halt can be made.
        end_the_lockup();
        qxtav_shut_out_interrupts();
        free_os_resources();
        return;
    }
    let_the_owed_save_be_made();
    host_background_pause = true;
    flush_the_cache();
    park_background_task();
    // Rapid parity initialisation refills from its completions: it must stop, and its commands come back, first.
    RPI_halt(ALL_UNITS);
    // No drive I/O follows, and an interrupt must not find the firmware half freed.
    qxtav_shut_out_interrupts();

    UART_Print("stop_background_ios: Calling free_os_resources()\n");
    free_os_resources();
    UART_Print("stop_background_ios: Back from calling free_os_resources()\n");
}
