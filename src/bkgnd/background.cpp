// The background task's loop.
//
// A pass runs the housekeeping that is due, stops at the pause point while anybody holds the background, and then takes
// at most one step of one long operation. Each housekeeping step is held back by its own stamp, so that a pass with
// nothing to do costs a few tests of flags and a sleep of two ticks. A step of a long operation that sent nothing to a
// drive is followed by a sleep of one tick, so that the loop never keeps the processor from the other tasks.
#include "bkgnd/background.h"

#include "bkgnd/drive_health.h"
#include "bkgnd/drive_polls.h"
#include "bkgnd/drive_test.h"
#include "bkgnd/drivefw.h"
#include "bkgnd/erase.h"
#include "bkgnd/expansion.h"
#include "bkgnd/long_operation.h"
#include "bkgnd/loop_timers.h"
#include "bkgnd/process_list.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "bkgnd/surface.h"
#include "bkgnd/surface_report.h"
#include "cache/cache.h"
#include "cache/flash_backup.h"
#include "cache/host_path.h"
#include "cli/console.h"
#include "core/dispatch.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/scatter_gather.h"
#include "core/spin_up.h"
#include "diag/diagnostics.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "encl/phy_errors.h"
#include "encl/ses.h"
#include "hal_norvik/i2c.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "monitor/fault_injection.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/media_errors.h"
#include "parse/parse_task.h"
#include "platform/string.h"
#include "project_norvik/discovery.h"
#include "resource/io_path.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "services/services.h"
#include "util/bits.h"

// Runs one endless task in passes. A pass takes its time and the host's idle time in
// housekeeping_before_pause(), repeats that part for as long as it is held, and then carries the
// same pass_state through the remaining housekeeping to the choice of a long operation. Work falls
// due by tick stamps, whose ages are unsigned differences and so survive a wrap of the counter, or
// by flags that are mostly cleared before the work begins, so that a request raised meanwhile is
// kept for the next pass.
u32 last_batt_check_time;
u32 last_fbwc_check_time;
u32 last_ssd_usage_check;
// Half an hour at 100 ticks a second.
u32 ssd_usage_check_time = 180'000;
u32 last_check_alarm_pages;
u32 last_check_sep_sob;
u32 last_spindown_check_time;
u32 last_mp_time;
u32 last_surface_analysis_time;
u32 last_host_activity_time;
u32 toggle_wce_drive;

namespace {

constexpr u32 ONE_SECOND = 100;
// Intervals one tick short of a round number are tested with <=, so the step runs once the full
// time has passed: here at 66,000 ticks, 11 minutes, and for the batteries at 2,500 ticks, 25
// seconds.
constexpr u32 PHY_CHECK_INTERVAL = 65'999;
constexpr u32 BATTERY_CHECK_INTERVAL = 2'499;
constexpr u32 ENCLOSURE_POLL_INTERVAL = 6'099;
constexpr u32 SEP_OUTPUT_INTERVAL = 8'999;
// Serves twice: as the time between two looks for idle spares, and as the time a spare must have
// gone without access.
constexpr u32 SPIN_DOWN_INTERVAL = 5'700;
constexpr u32 DRIVE_TEMPERATURE_INTERVAL = 6'000;
constexpr u32 DRIVE_TEMPERATURE_MAX_AGE = 360'000; // an hour
constexpr u32 SAMPLING_TEMPERATURE_SLACK = 500;
constexpr u32 MON_PERF_TICKS_PER_MINUTE = 6'000;
constexpr u32 MON_PERF_AFTER_DRIVE_ERRORS = 30'000;
constexpr u32 MON_PERF_PATIENCE = 240'000; // 40 minutes, after which a pass no longer waits for an idle host
constexpr u32 IDLE_PASS_SLEEP = 2;
constexpr u8 BAD_MODEL_NO_SPIN_DOWN = 0x01;

// What the loop keeps from pass to pass.
struct loop_state {
    u32 second_mark; // of the last once-a-second step
    bool mon_perf_waiting;
    u32 mon_perf_wait_start;
    // Set once a monitoring pass has waited too long, and kept until no such pass is needed or
    // running.
    bool force_mon_perf;
    u8 self_test_cursor;
};

loop_state loop;

// What a pass learns at its start, and what its steps tell each other.
struct pass_state {
    u32 now;
    u32 idle; // ticks since the host was last seen
    bool checked_temperature;
};

// snapshot() and surface_step_or_rest() use global_ris without a test of their own; they rely on
// configuration_allows_work() having asked this first in the same pass.
bool configuration_loaded()
{
    return read_unlocked(global_ris) != nullptr;
}

// ---- Steps that run while the loop is paused too

void serve_predictive_failures()
{
    if (!predictive_failure_service_needed)
        return;
    // Cleared before the scan, so that a failure reported during it, or a drive put off below,
    // sets it again for the next pass.
    predictive_failure_service_needed = false;
    for (u8 drive : set_bits(present_drives())) {
        drive_parameters& record = drive_params[drive];
        if (!record.predictive_failure_detected)
            continue;
        // Failing the target of an ordinary rebuild would end that rebuild, so the drive waits for it to finish. A copy
        // away from a failing member is no such rebuild, and a drive in an authenticated carrier does not wait.
        if (rebuild_running && drive_being_rebuilt(drive) && !rebuild_copies_working_member() &&
            record.authentic_qx_vexcar != 1) {
            // The drive's own mark stays set too, so the next pass finds this drive again while
            // the others are served now.
            predictive_failure_service_needed = true;
            continue;
        }
        record.predictive_failure_detected = false;
        predictive_fail_drive(drive);
    }
}

void count_down_event_timeout(pass_state& pass)
{
    // The time that really passed is taken off, not a fixed second: with 500 ticks left and 130
    // elapsed, 370 remain.
    const u32 elapsed = pass.now - loop.second_mark;
    if (elapsed <= ONE_SECOND)
        return;
    {
        // Test and subtraction stay in one section, so that a timeout set by other code in between
        // is not overwritten with an old value.
        const section_guard guard;
        if (async_event_timeout != 0) {
            // Tested before subtracting, as 90 ticks left minus 130 elapsed would wrap to a huge
            // unsigned timeout.
            if (elapsed >= async_event_timeout) {
                async_event_timeout = 0;
                log_event(EVENT_NOTIFIER_TIMEOUT);
            } else {
                async_event_timeout -= elapsed;
            }
        }
    }
    OS_thread_relinquish();
    loop.second_mark = pass.now;
}

void note_host_activity(pass_state& pass)
{
    if (IoPathVars.host_io_seen) {
        IoPathVars.host_io_seen = false;
        // Host activity calls off the surface analysis; surface_step_or_rest() decides anew when a
        // pass gets that far.
        surface_analysis_needed = false;
        last_host_activity_time = pass.now;
    }
    pass.idle = pass.now - last_host_activity_time;
}

// Needs pass.idle, so note_host_activity() must have run before it in the pass.
void note_mon_perf_due(const pass_state& pass)
{
    if (!configuration_loaded() || mon_perf_needed || pass.idle <= 1)
        return;
    const u32 delay = global_ris->ctlr.monitor_interval;
    if (delay == 0)
        return;
    const u32 since = pass.now - last_mp_time;
    // The interval is in minutes: a setting of 60 gives 360,000 ticks, an hour. Drive errors
    // shorten the wait to 5 minutes, but an interval of 0 has already switched off both ways.
    if (since > delay * MON_PERF_TICKS_PER_MINUTE ||
        (mp_save_needed_due_to_drive_errors && since > MON_PERF_AFTER_DRIVE_ERRORS))
        mon_perf_needed = true;
}

void note_mon_perf_wait(const pass_state& pass)
{
    if (!mon_perf_after_hotplug && !mon_perf_needed && !mon_perf_running) {
        loop.mon_perf_waiting = false;
        loop.force_mon_perf = false;
        return;
    }
    // The stamp is taken only when the wait begins; renewing it on each pass would keep the
    // patience from ever running out.
    if (!loop.mon_perf_waiting) {
        loop.mon_perf_waiting = true;
        loop.mon_perf_wait_start = pass.now;
    }
    if (pass.now - loop.mon_perf_wait_start > MON_PERF_PATIENCE)
        loop.force_mon_perf = true;
}

// Runs again on each turn at the pause point, so these steps go on however long the background is
// held. The notes on monitoring come last: the wait must see a need that was noted in the same
// pass.
pass_state housekeeping_before_pause()
{
    if (i2c_writes_are_pending())
        process_deferred_i2c_writes();
    check_for_event_to_host();
    check_for_cli_input();
    check_for_emp_command();
    serve_predictive_failures();

    pass_state pass{.now = OS_time_get(), .idle = 0, .checked_temperature = false};
    services_update(pass.now);
    process_diag_tests();
    count_down_event_timeout(pass);
    note_host_activity(pass);
    note_mon_perf_due(pass);
    note_mon_perf_wait(pass);
    return pass;
}

// ---- The pause point

enum class pause_outcome : u8 {
    RUN,
    PARKED,
    EXPAND_FOR_HOST, // parked, but a host request waits for the expansion
};

pause_outcome pause_point()
{
    bool held = false;
    {
        // The paused flags are written here, between steps, and so trail the requests until the
        // step under way has ended. The same assignments take them back once a request is gone. A
        // power-up flush of the cache holds the loop without a flag of its own here.
        const section_guard guard;
        background_paused = static_cast<bool>(background_pause);
        host_background_paused = static_cast<bool>(host_background_pause);
        disabled_background_paused = read_unlocked(IoPathVars.driver_disabled);
        held = background_pause || host_background_pause || read_unlocked(IoPathVars.driver_disabled) ||
               cache_power_up_flush();
    }
    if (!held)
        return pause_outcome::RUN;
    // A disabled driver outweighs the waiting host request: no expansion step is taken then.
    return host_waiting_on_expanding_stripe && !read_unlocked(IoPathVars.driver_disabled)
               ? pause_outcome::EXPAND_FOR_HOST
               : pause_outcome::PARKED;
}

// A step that kept no drive busy has not waited for anything; the loop would otherwise never give way.
void take_step(void (*step)())
{
    const u32 sent_before = atomic_read(&IoPathVars.physicals_sent);
    step();
    if (atomic_read(&IoPathVars.physicals_sent) == sent_before)
        OS_sleep(1);
}

// ---- Housekeeping that waits while the loop is paused

void check_phys()
{
    // A stamp of 0 means that the check is due at once, whatever the clock says.
    if (last_expander_check_time != 0 && OS_time_get() - last_expander_check_time <= PHY_CHECK_INTERVAL)
        return;
    last_expander_check_time = OS_time_get();
    check_phy_DWORD_errors(nullptr);
    OS_thread_relinquish();
}

void toggle_next_drive_cache()
{
    // The search starts after the drive toggled last and is bounded to one turn through the bays,
    // so that it ends even when no drive qualifies.
    for (u32 tries = 0; tries < MAX_DRIVES; tries++) {
        toggle_wce_drive = (toggle_wce_drive + 1) % MAX_DRIVES;
        const drive_parameters& record = drive_params[toggle_wce_drive];
        if (record.drive_present && record.write_cache_changeable)
            break;
    }
    configure_drive_cache(toggle_wce_drive, nullptr, nullptr);
}

void check_backup_power()
{
    const bool by_interrupt = fbwc_reports_by_interrupt();
    // With interrupts the batteries are checked as soon as one is seen, whatever the interval
    // says. Without them they are polled on the interval below, which governs the diagnostics and
    // the bit bucket check in both cases.
    if (by_interrupt && fbwc_interrupt_seen()) {
        last_fbwc_check_time = OS_time_get();
        check_batteries();
    }
    if (last_batt_check_time != 0 && OS_time_get() - last_batt_check_time <= BATTERY_CHECK_INTERVAL)
        return;
    last_batt_check_time = OS_time_get();
    if (!by_interrupt)
        check_batteries();
    if (IoPathVars.diags_options & DIAG_GENERATE_EVENTS)
        auto_generate_event();
    if (IoPathVars.diags_options & DIAG_TOGGLE_DRIVE_CACHE)
        toggle_next_drive_cache();
    check_for_bit_bucket_writes();
    OS_thread_relinquish();
}

void save_what_is_owed()
{
    if (cache_nvram_contents_updated) {
        // Cleared before the write, so that a change made while the slow I2C transfer runs is
        // written by a later pass.
        cache_nvram_contents_updated = false;
        I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
    }
    if (ecc_error_needs_logging || save_ris_needed) {
        ecc_error_needs_logging = false;
        save_ris();
    }
}

// One drive is polled in each pass, so a full round takes MAX_DRIVES passes. The cursor outlives
// the pass in `loop`.
void poll_next_self_test()
{
    poll_drive_self_test(loop.self_test_cursor);
    loop.self_test_cursor = (loop.self_test_cursor + 1) % MAX_DRIVES;
}

void expire_blink()
{
    if (blink_data.duration == 0)
        return;
    {
        // The age is tested and the blink ended in one section, so that a blink started by other
        // code is not wiped halfway. The LEDs are updated after the section, when the duration has
        // become 0.
        const section_guard guard;
        blink_data.elapsed = OS_time_get() - blink_start_time;
        if (blink_data.elapsed >= blink_data.duration) {
            blink_data.duration = 0;
            drive_test_needed = false;
            vmk_Memset(blink_data.drive, 0, sizeof(blink_data.drive));
        }
    }
    if (blink_data.duration == 0)
        update_drive_leds_in_background();
}

void check_cabling()
{
    {
        // The path code changes the other flags inside the section.
        const section_guard guard;
        // While the driver is disabled the flag is left standing, so the change is dealt with once
        // the driver is back.
        if ((read_unlocked(PALMGR.flags) & MGR_MGMT_DEVICE_CHANGED) == 0 || read_unlocked(IoPathVars.driver_disabled))
            return;
        PALMGR.clear_flags(MGR_MGMT_DEVICE_CHANGED);
    }
    update_box_cabling_status();
}

void check_ssd_wear(const pass_state& pass)
{
    // The stamp does not move while the driver is disabled, so an overdue check runs in the first
    // pass that gets here afterwards.
    if (pass.now - last_ssd_usage_check < ssd_usage_check_time || read_unlocked(IoPathVars.driver_disabled))
        return;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const u8 flags = drive_params[drive].ssd_gas_gauge_flags;
        if ((flags & SSD_REPORTS_WEAR) != 0 && (flags & SSD_WEAR_NOT_VALID) == 0)
            check_ssd_drive_usage(drive);
    }
    last_ssd_usage_check = pass.now;
}

// A drive that is spun down does not count as stale, however old its last reading is.
bool temperature_is_stale(u8 drive, u32 now, u32 limit)
{
    const drive_parameters& record = drive_params[drive];
    return !record.isDriveSpunDown && now - record.last_overheated_check_time > limit;
}

void check_box_drive_temperatures(const enclosure& box, pass_state& pass)
{
    const bool blade = board_is_in_storage_blade();
    if ((box.flags & BOX_DRIVE_OVERHEATED) == 0 && !blade)
        return;
    for (u32 drive = box.first_bay_index; drive < box.first_bay_index + box.bay_count && drive < MAX_DRIVES; drive++) {
        if (!drive_params[drive].drive_present)
            continue;
        if (drive_params[drive].isDriveSpunDown)
            continue;
        // In a storage blade each present, spinning drive is checked at every poll. Elsewhere only
        // boxes marked as overheated get this far, and their drives are checked when the last
        // reading is over a minute old.
        if (blade || temperature_is_stale(drive, pass.now, DRIVE_TEMPERATURE_INTERVAL)) {
            check_for_drive_overheated(drive);
            pass.checked_temperature = true;
        }
    }
}

void poll_enclosures(pass_state& pass)
{
    if (pass.now - last_check_alarm_pages <= ENCLOSURE_POLL_INTERVAL || read_unlocked(IoPathVars.driver_disabled))
        return;
    ses_check_status_page();
    for (u8 index = 0; index < MAX_BOXES; index++) {
        // A reference and not a copy: flags that the overheating check changes are seen by the
        // drive checks after it.
        const enclosure& box = sas_enclosure[index];
        if (!box.in_use || (box.flags & BOX_WITHOUT_BAYS) != 0)
            continue;
        enclosure_drive_overheated_check(index);
        check_box_drive_temperatures(box, pass);
    }
    if (IoPathVars.diags_options & DIAG_SES_DEBUG_PAGE) {
        for (u8 index = 0; index < MAX_BOXES; index++) {
            enclosure& box = sas_enclosure[index];
            // The flag makes this a single request for each box, not one at every poll.
            if (box.in_use && box.protocol == BOX_SES && !box.debug_page_enabled) {
                ses_debug_page(index, box.active_sep, true);
                box.debug_page_enabled = true;
            }
        }
    }
    last_check_alarm_pages = pass.now;
    OS_thread_relinquish();
}

void poll_sep_output(const pass_state& pass)
{
    if (pass.now - last_check_sep_sob <= SEP_OUTPUT_INTERVAL || read_unlocked(IoPathVars.driver_disabled) ||
        !allow_sep_sob)
        return;
    fetch_sep_serial_output();
    last_check_sep_sob = pass.now;
}

// Which control bit counts depends on whether the drive is internal or external; a fetch interval
// of 0 turns both off.
bool sampling_wants_temperature(u8 drive)
{
    const u32 control = ps.bkgnd_sampling_control;
    const bool external = pal_device(drive).external;
    return ps.command_fetch_interval != 0 && (((control & SAMPLE_INTERNAL_DRIVE_TEMPERATURES) != 0 && !external) ||
                                              ((control & SAMPLE_EXTERNAL_DRIVE_TEMPERATURES) != 0 && external));
}

void per_drive_checks(pass_state& pass)
{
    for (u8 drive : set_bits(present_drives())) {
        if (pdd[drive].reconfigure_cache)
            configure_drive_cache(drive, nullptr, nullptr);
        if (sampling_wants_temperature(drive)) {
            // The interval is raised to at least 6,000 ticks before the slack comes off, so the
            // limit cannot wrap: a fetch interval of 3,000 gives 5,500. The slack lets a reading
            // that is almost due be taken now.
            const u32 limit = max(ps.command_fetch_interval, DRIVE_TEMPERATURE_INTERVAL) - SAMPLING_TEMPERATURE_SLACK;
            if (temperature_is_stale(drive, pass.now, limit)) {
                check_for_drive_overheated(drive);
                pass.checked_temperature = true;
            }
        }
        // pass.now dates from the start of the pass, so a drive checked since may carry a later
        // stamp. Its age would wrap and look ancient: 1,000 minus 1,005 gives 4,294,967,291. The
        // first test keeps such a drive from being checked again.
        if (drive_params[drive].last_overheated_check_time < pass.now &&
            temperature_is_stale(drive, pass.now, DRIVE_TEMPERATURE_MAX_AGE)) {
            check_for_drive_overheated(drive);
            pass.checked_temperature = true;
        }
    }
    // A check made by poll_enclosures() in this pass ends the sampling request as well. The bits
    // are cleared after the loop, since clearing them inside would deprive the drives still to
    // come.
    if (pass.checked_temperature)
        ps.bkgnd_sampling_control = 0;
}

void housekeeping_after_pause(pass_state& pass)
{
    check_phys();
    check_backup_power();
    save_what_is_owed();
    poll_next_self_test();
    expire_blink();
    if (call_inject_fault_task)
        inject_fault_from_bkgnd_task();
    check_cabling();
    update_logical_unit_redundant_path_flags(false, ALL_UNITS);
    check_ssd_wear(pass);
    poll_enclosures(pass);
    if (led_update_needed)
        update_drive_leds(ALL_DRIVE_LEDS);
    poll_sep_output(pass);
    // Waits for a moment with no logical request outstanding.
    if (!nvram_dumb_hba_mode() && logical_io_count() == 0)
        check_media_errors();
    // Must follow poll_enclosures(), whose temperature checks it takes into account.
    per_drive_checks(pass);
}

// ---- The long operations

long_operation_inputs snapshot(const pass_state& pass)
{
    // Gathers the inputs in one place, so that the choice depends on this picture and not on flags
    // read again midway. No section holds them still, and the configuration must be loaded.
    const ris_controller& settings = global_ris->ctlr;
    return {
        .idle_ticks = pass.idle,
        .logical_io_count = logical_io_count(),
        .force_mon_perf = loop.force_mon_perf,
        .host_waiting_on_expanding_stripe = host_waiting_on_expanding_stripe,
        .mon_perf_after_hotplug = mon_perf_after_hotplug,
        .mon_perf_running = mon_perf_running,
        .mon_perf_needed = mon_perf_needed,
        .mon_perf_after_hotplug_delayed = mon_perf_after_hotplug_delayed != 0,
        .mp_command_pending = mp_command_pending,
        .drive_test_needed = drive_test_needed,
        .rebuild_needed = rebuild_needed,
        .rebuild_units_remaining = rebuild_units_remaining,
        .rebuild_running = rebuild_running,
        .rebuild_priority = settings.rebuild_priority,
        .erase_needed = is_erase_needed() != 0,
        .expand_running = IoPathVars.expand_running,
        .expand_needed = IoPathVars.expand_needed,
        .expand_disable_code = expand_disable_code,
        .expand_priority = settings.expand_priority,
    };
}

// Reached only when no long operation was chosen. A drive is spun down only if it is an inactive
// spare with no command outstanding and of a model that allows it.
void spin_down_idle_spares(const pass_state& pass)
{
    if (pass.now - last_spindown_check_time <= SPIN_DOWN_INTERVAL)
        return;
    for (u8 drive : set_bits(present_drives())) {
        const drive_parameters& record = drive_params[drive];
        if (pass.now - record.last_access_time > SPIN_DOWN_INTERVAL && !record.isDriveSpunDown &&
            read_unlocked(pdd[drive].outstanding) == 0 && inactive_spare(drive) &&
            (record.bad_drive_model_flags & BAD_MODEL_NO_SPIN_DOWN) == 0)
            RequestDriveSpinUpOrDown(drive, SPIN_DOWN, nullptr, nullptr);
    }
    last_spindown_check_time = pass.now;
}

void surface_step_or_rest(const pass_state& pass)
{
    const surface_decision decision = decide_surface_analysis({
        .delay = global_ris->ctlr.surface_delay,
        .switched_off = (IoPathVars.diags_options & DIAG_NO_SURFACE_SCAN) != 0 || IoPathVars.abnormal_volume_state,
        .idle_ticks = pass.idle,
        .first_pass = surface_analysis_state.first_pass != 0,
        .ticks_since_last_pass = pass.now - surface_analysis_state.last_pass_time,
        .ticks_since_last_step = pass.now - last_surface_analysis_time,
    });
    surface_analysis_needed = decision.needed;
    surface_analysis_countdown_timer = decision.countdown;
    // A waiting expansion holds back the step but leaves surface_analysis_needed as decided, and
    // the pass rests instead.
    if (surface_analysis_needed && !IoPathVars.expand_needed) {
        take_step(surface_analysis);
        // Stamped after the step, so that the time the step took does not count towards the wait
        // for the next one.
        last_surface_analysis_time = OS_time_get();
    } else {
        OS_sleep(IDLE_PASS_SLEEP);
    }
}

void mon_perf_step()
{
    take_step(mon_perf);
    // The monitoring interval thus counts from the end of the last step, not from the start of the
    // pass.
    last_mp_time = OS_time_get();
}

void long_operation_step(const pass_state& pass)
{
    switch (choose_long_operation(snapshot(pass))) {
    case long_operation::EXPAND:
        return take_step(expand);
    case long_operation::MON_PERF:
        return mon_perf_step();
    case long_operation::DRIVE_TEST:
        return take_step(drive_test_cycle);
    case long_operation::REBUILD:
        return take_step(rebuild);
    case long_operation::ERASE:
        return take_step(erase);
    case long_operation::NONE:
        spin_down_idle_spares(pass);
        return surface_step_or_rest(pass);
    }
}

// Answers whether the pass may go on to the work that needs a configuration.
bool configuration_allows_work()
{
    // An erase can go on without a configuration. The test is repeated after it because one may
    // have been loaded meanwhile, in which case the pass continues.
    if (!configuration_loaded()) {
        if (is_erase_needed())
            erase();
        if (!configuration_loaded()) {
            OS_sleep(IDLE_PASS_SLEEP);
            return false;
        }
    }
    // The housekeeping is done by now; reports and long operations are skipped, and the sleep
    // keeps the loop from spinning.
    if (IoPathVars.abnormal_volume_state) {
        OS_sleep(IDLE_PASS_SLEEP);
        return false;
    }
    return true;
}

void start_loop()
{
    loop = {};
    // Must be set before the first pass: with a mark of 0 the whole time since the clock began
    // would count as elapsed and could expire an event timeout at once.
    loop.second_mark = OS_time_get();
    // Makes a monitoring pass due from the start, without waiting for the interval.
    mon_perf_needed = true;
    erase_restart();
    rebuild_restart();
    // Follows rebuild_restart(), and takes one step ahead of the loop, unless an expansion is
    // running or the volumes are in an abnormal state.
    if (rebuild_needed && !IoPathVars.abnormal_volume_state && !IoPathVars.expand_running)
        rebuild();
    surface_report_restart();
    surface_restart();
    ddff_scan_drives();
    last_surface_analysis_time = OS_time_get();
    bkgnd_process_init();
    drvr_initiate_periodic_sampling();
}

// Runs the housekeeping until the pause point lets the pass go on. False when the firmware stops, or when the pass has
// ended with a step of the expansion that a host request waits for.
bool reach_pause_point(pass_state& pass, bool& stop)
{
    for (;;) {
        pass = housekeeping_before_pause();
        const pause_outcome outcome = pause_point();
        if (outcome == pause_outcome::RUN)
            return true;
        // Asked on this path because a held loop does not get back to the test in
        // Bkgnd_Disk_Task().
        if (thread_exit()) {
            stop = true;
            return false;
        }
        if (outcome == pause_outcome::EXPAND_FOR_HOST) {
            // One step at most, after which a new pass starts and looks at the pause requests
            // again. `stop` stays false, which tells the caller that this is no shutdown.
            take_step(expand);
            return false;
        }
        OS_sleep(1);
        // The process list is served during a pause too, and may run long enough for a stop to
        // arrive, hence the second test.
        bknd_process_run();
        if (thread_exit()) {
            stop = true;
            return false;
        }
    }
}

} // namespace

void Bkgnd_Disk_Task()
{
    start_loop();
    for (;;) {
        bknd_process_run();
        if (thread_exit())
            return;
        pass_state pass{};
        bool stop = false;
        // False has two meanings, and `stop` tells them apart: leave the task, or start over
        // without the later housekeeping.
        if (!reach_pause_point(pass, stop)) {
            if (stop)
                return;
            continue;
        }
        housekeeping_after_pause(pass);
        if (!configuration_allows_work())
            continue;
        surface_report_if_due(pass.now);
        RPI_start();
        RPI_complete_unit_in_bkgnd();
        long_operation_step(pass);
    }
}

void start_bkgnd_disk_task()
{
    // Done before the task is resumed, so that the loop does not run while the expansion is being
    // finished.
    if (!diag_data_retention_testing())
        finish_expand();
    update_drive_leds(ALL_DRIVE_LEDS);
    resume_task(BKGND_TASK);
    // Gives up the processor for a tick, so that the resumed task can begin.
    OS_sleep(1);
}
