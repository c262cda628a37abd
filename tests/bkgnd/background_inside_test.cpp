// The background task: the order of its long operations, the idle rule of surface analysis, its pause, the cost of a
// pass with nothing to do, and the drive test of a blink request.
#include "bkgnd/background.h"
#include "bkgnd/drive_health.h"
#include "bkgnd/drive_polls.h"
#include "bkgnd/drive_test.h"
#include "bkgnd/expansion.h"
#include "bkgnd/long_operation.h"
#include "bkgnd/process_list.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/surface_report.h"
#include "core/drive_params.h"
#include "hal_norvik/timer.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/timer.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"
#include "util/random.h"

namespace {

using L = long_operation;

// ---- Which long operation a pass takes

struct order_case {
    // Streamed after the expectation, so a failing row names itself; the rows share one EXPECT
    // line.
    const char* name;
    long_operation_inputs in;
    long_operation expected;
};

// With 100 ticks to the second, 50 ticks are half a second of idling. No request count is given,
// so rows built on this leave it at its default unless they set it.
constexpr long_operation_inputs QUIET_HOST = {.idle_ticks = 50};
// Busy in both senses the rule can look at: no idle time, and three requests outstanding.
constexpr long_operation_inputs BUSY_HOST = {.idle_ticks = 0, .logical_io_count = 3};

// Takes the inputs by value, so the shared QUIET_HOST and BUSY_HOST stay as they are and a row
// spells out only how it differs from them. The lambda gets a reference to the copy, which is then
// returned.
long_operation_inputs with(long_operation_inputs in, auto change)
{
    change(in);
    return in;
}

TEST(LongOperationOrder, FirstMatchWinsAndLowPriorityGivesWayToTheHost)
{
    // Many rows raise several requests at once, so that the expected answer shows which of them
    // wins rather than merely that one is honoured. To change the order, look for the row that
    // sets both flags in question.
    const order_case cases[] = {
        {"nothing to do", QUIET_HOST, L::NONE},
        {"a host request waits for the expansion, before all else",
         with(QUIET_HOST,
              [](auto& in) {
                  // The three weaker requests are raised as well; if the waiting host request were
                  // tested later, the answer would be MON_PERF, DRIVE_TEST or REBUILD.
                  in.host_waiting_on_expanding_stripe = true;
                  in.mon_perf_after_hotplug = true;
                  in.drive_test_needed = true;
                  in.rebuild_needed = true;
              }),
         L::EXPAND},
        {"monitor pass after a hot plug, before the drive test",
         with(QUIET_HOST,
              [](auto& in) {
                  in.mon_perf_after_hotplug = true;
                  in.drive_test_needed = true;
              }),
         L::MON_PERF},
        {"the hot-plug pass waits for a quiet host",
         with(BUSY_HOST,
              [](auto& in) {
                  // The same two flags as in the row before, with the host busy instead. The
                  // monitor pass is passed over without blocking what comes after it, so the drive
                  // test is chosen.
                  in.mon_perf_after_hotplug = true;
                  in.drive_test_needed = true;
              }),
         L::DRIVE_TEST},
        {"idle for one tick is not quiet enough after a hot plug",
         with(QUIET_HOST,
              [](auto& in) {
                  in.idle_ticks = 1;
                  in.mon_perf_running = true;
              }),
         L::NONE},
        {"but a pass that has waited 40 minutes goes ahead",
         with(BUSY_HOST,
              [](auto& in) {
                  // Without the force flag a busy host would hold this pass back; with it, neither
                  // the three outstanding requests nor the missing idle time count.
                  in.mon_perf_running = true;
                  in.force_mon_perf = true;
              }),
         L::MON_PERF},
        {"a delayed hot-plug pass waits even when forced",
         with(QUIET_HOST,
              [](auto& in) {
                  // The delay outranks the force flag. The host is quiet here, so nothing but the
                  // delay can be what holds the pass back.
                  in.mon_perf_after_hotplug = true;
                  in.mon_perf_after_hotplug_delayed = true;
                  in.force_mon_perf = true;
              }),
         L::NONE},
        {"drive test before the rebuild",
         with(QUIET_HOST,
              [](auto& in) {
                  in.drive_test_needed = true;
                  in.rebuild_needed = true;
              }),
         L::DRIVE_TEST},
        {"rebuild before erase",
         with(QUIET_HOST,
              [](auto& in) {
                  // Neither the needed nor the running flag is set: units that remain are enough
                  // by themselves to make a rebuild due.
                  in.rebuild_units_remaining = 4;
                  in.erase_needed = true;
              }),
         L::REBUILD},
        {"a needed rebuild starts though the host is busy", with(BUSY_HOST, [](auto& in) { in.rebuild_needed = true; }),
         L::REBUILD},
        {"a running rebuild of low priority gives way to a busy host, to the erase",
         with(BUSY_HOST,
              [](auto& in) {
                  // The priority stays at its default, the low one. That the rebuild is also
                  // needed does not help it once it is running, whereas in the row before a needed
                  // rebuild that was not yet running started on the same busy host.
                  in.rebuild_running = true;
                  in.rebuild_needed = true;
                  in.erase_needed = true;
              }),
         L::ERASE},
        {"one of high priority does not",
         with(BUSY_HOST,
              [](auto& in) {
                  in.rebuild_running = true;
                  in.rebuild_priority = 1;
              }),
         L::REBUILD},
        {"a running rebuild holds the expansion back",
         with(BUSY_HOST,
              [](auto& in) {
                  // The rebuild itself gives way to the host, yet its place is not handed to the
                  // expansion. The result is NONE, although a needed expansion alone would start
                  // on this busy host, as a later row shows.
                  in.rebuild_running = true;
                  in.expand_needed = true;
              }),
         L::NONE},
        {"an expansion in progress passes over rebuild and erase",
         with(QUIET_HOST,
              [](auto& in) {
                  in.expand_running = true;
                  in.rebuild_needed = true;
                  in.erase_needed = true;
              }),
         L::EXPAND},
        {"and gives way to a busy host at low priority",
         with(BUSY_HOST,
              [](auto& in) {
                  // Once the expansion has stepped aside the search goes on to the monitor pass,
                  // which needs the force flag here because the host is busy for it too.
                  in.expand_running = true;
                  in.mon_perf_needed = true;
                  in.force_mon_perf = true;
              }),
         L::MON_PERF},
        {"a recorded expansion starts though the host is busy",
         with(BUSY_HOST, [](auto& in) { in.expand_needed = true; }), L::EXPAND},
        {"unless it is disabled",
         with(QUIET_HOST,
              [](auto& in) {
                  // A code other than zero disables the expansion. The monitor pass is raised to
                  // show that a disabled expansion does not end the search.
                  in.expand_needed = true;
                  in.expand_disable_code = 2;
                  in.mon_perf_needed = true;
              }),
         L::MON_PERF},
        {"the periodic monitor pass waits for a host without requests",
         with(QUIET_HOST,
              [](auto& in) {
                  // Fifty idle ticks do not suffice while a request is outstanding; the idle time
                  // and the request count are separate conditions.
                  in.mon_perf_needed = true;
                  in.logical_io_count = 1;
              }),
         L::NONE},
        {"or for one that a command is using",
         with(QUIET_HOST,
              [](auto& in) {
                  in.mon_perf_needed = true;
                  in.mp_command_pending = true;
              }),
         L::NONE},
    };
    for (const order_case& each : cases)
        EXPECT_EQ(choose_long_operation(each.in), each.expected) << each.name;
}

// ---- When surface analysis may run

constexpr u32 HOURS = 360'000; // ticks

struct surface_case {
    const char* name;
    // The delay is in tenths of a second and the times are in ticks of a hundredth, so a delay of
    // 150 is compared as 1,500 ticks.
    surface_inputs in;
    // Whether to run, then the countdown in the unit of the delay. The countdown is the delay less
    // a tenth of the idle ticks, rounded down: 150 with 749 idle ticks gives 150 - 74 = 76.
    surface_decision expected;
};

TEST(SurfaceAnalysisRule, IdleTimeAgainstTheDelay)
{
    // Rows come in pairs on either side of a limit, because the comparisons differ. Idle time must
    // exceed the delay: 1,510 ticks pass for 150, 1,500 do not. The shortened limits are met by
    // equality: half the delay is 750 ticks, a fifteenth is 1,500 / 15 = 100, and a whole delay of
    // 300 since the last step is 3,000. The age of the last pass must exceed 72 hours, but 8 hours
    // exactly are enough for a first pass.
    const surface_case cases[] = {
        {"delay 0 switches it off", {.delay = 0, .idle_ticks = 100'000}, {false, 0}},
        {"so does the diagnostic option", {.delay = 150, .switched_off = true, .idle_ticks = 100'000}, {false, 0}},
        {"delay 1 runs whenever possible", {.delay = 1, .idle_ticks = 0, .ticks_since_last_pass = 10}, {true, 0}},
        {"idle longer than the delay", {.delay = 150, .idle_ticks = 1'510}, {true, 0}},
        {"idle as long as the delay is not enough", {.delay = 150, .idle_ticks = 1'500}, {false, 0}},
        {"the countdown is what is left of the delay", {.delay = 150, .idle_ticks = 400}, {false, 110}},
        {"48 hours and a tick without a pass: 7.5 seconds will do",
         {.delay = 150, .idle_ticks = 750, .ticks_since_last_pass = 48 * HOURS + 1},
         {true, 0}},
        {"but not 7.4", {.delay = 150, .idle_ticks = 749, .ticks_since_last_pass = 48 * HOURS + 1}, {false, 76}},
        {"only for the default delay",
         {.delay = 200, .idle_ticks = 750, .ticks_since_last_pass = 48 * HOURS + 1},
         {false, 125}},
        {"a first pass needs only some idle time", {.delay = 150, .idle_ticks = 10, .first_pass = true}, {true, 0}},
        {"a first pass runs every fifteenth of the delay",
         {.delay = 150, .idle_ticks = 0, .first_pass = true, .ticks_since_last_step = 100},
         {true, 0}},
        {"and not sooner",
         {.delay = 150, .idle_ticks = 0, .first_pass = true, .ticks_since_last_step = 99},
         {false, 150}},
        {"a first pass 8 hours after the last runs regardless",
         {.delay = 150, .first_pass = true, .ticks_since_last_pass = 8 * HOURS},
         {true, 0}},
        {"after 72 hours without a pass, once per delay",
         {.delay = 300, .ticks_since_last_pass = 72 * HOURS + 1, .ticks_since_last_step = 3'000},
         {true, 0}},
        {"not sooner",
         {.delay = 300, .ticks_since_last_pass = 72 * HOURS + 1, .ticks_since_last_step = 2'999},
         {false, 300}},
        {"before 72 hours, not at all",
         {.delay = 300, .ticks_since_last_pass = 72 * HOURS, .ticks_since_last_step = 1'000'000},
         {false, 300}},
    };
    for (const surface_case& each : cases) {
        const surface_decision decision = decide_surface_analysis(each.in);
        EXPECT_EQ(decision.needed, each.expected.needed) << each.name;
        // Checked beside the decision because 0 is ambiguous: it accompanies a run, a switched-off
        // analysis, and an idle time exactly as long as the delay.
        EXPECT_EQ(decision.countdown, each.expected.countdown) << each.name;
    }
}

// ---- The loop, on a controller without drives

class BackgroundTask : public test::FirmwareTest {
protected:
    // Pools, a table of absent drives, and the task itself as task 0.
    static void start_background()
    {
        test::start_memory_pools();
        init_event_notifier();
        // Zeroed memory is not yet the state of an absent drive; the loop below puts each entry
        // through its reset before the task can look at it.
        drive_params = mem_alloc_zeroed<drive_parameters>(MEM_LPRAM, MEM_WAIT, MAX_DRIVES);
        for (u32 drive = 0; drive < MAX_DRIVES; drive++)
            reset_drive_params(drive_params[drive]);
        OS_timer_create(
            &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
        // Last, since the loop may run from here on. A test whose state must be in place for the
        // first pass has to set it before calling this function.
        test::start_tasks({Bkgnd_Disk_Task});
    }

    static void stop_background()
    {
        // The task is told to stop before it is joined, and the master timer goes only after the
        // join, when no task is left to use it.
        tmr_running = false;
        OS_thread_stop();
        test::join_tasks();
        OS_master_timer_delete();
    }

    // Static because the timer stays in use after start_background has returned, until
    // stop_background deletes it.
    static inline os_timer master{};

    // Counts the passes: a process that is never done runs at the top of each.
    static inline u32 passes;
    // Any answer but 0 means not done and keeps the process scheduled; 0 would drop it after one
    // call. As long as it is scheduled it also holds back those queued before it. The increment is
    // atomic because the test reads the counter while the task runs.
    static s32 count_pass(void* /*priv*/)
    {
        OS_AtomicDwordIncrement(&passes);
        return 50;
    }

    static u32 passes_during(u32 ticks)
    {
        // Works on the difference, so passes counted before the call do not matter.
        const u32 before = atomic_read(&passes);
        OS_sleep(ticks);
        return atomic_read(&passes) - before;
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(BackgroundTask);

TEST_P(BackgroundTask, WithoutAConfigurationAPassSleepsTwoTicks)
{
    in_kernel([] {
        start_background();
        EXPECT_EQ(bkgnd_process_schedule(count_pass, nullptr), 0);
        // Lets the loop settle into its rhythm before counting starts.
        OS_sleep(10);
        const u32 counted = passes_during(200);
        // Sleeping two ticks a pass makes about 100 passes in 200 ticks. The lower limit leaves
        // room for a slower schedule and holds on every backend; the upper one, with one pass to
        // spare for the edge of the interval, is asked of fibers alone.
        EXPECT_GE(counted, 90U);
        if (GetParam().backend == sim::Backend::Fibers) {
            EXPECT_LE(counted, 101U);
        }
        stop_background();
    });
}

TEST_P(BackgroundTask, AStepThatSendsNothingYieldsATick)
{
    // A host request waits for the expansion in every pass, and without drives its step sends nothing.
    in_kernel([] {
        // Before the task starts, which reads it without the section.
        global_ris = get_ris_memory();
        // An empty configuration is still a configuration. With none at all the loop would take no
        // long operation and the step under test would never be reached.
        init_empty_ris(*global_ris);
        start_background();
        host_waiting_on_expanding_stripe = true;
        EXPECT_EQ(bkgnd_process_schedule(count_pass, nullptr), 0);
        OS_sleep(10);
        const u32 counted = passes_during(200);
        // One tick a pass makes about 200. The limit of 150 lies well above the 101 that a
        // two-tick sleep could reach, so the two rhythms cannot be mistaken for each other.
        EXPECT_GE(counted, 150U);
        if (GetParam().backend == sim::Backend::Fibers) {
            EXPECT_LE(counted, 201U);
        }
        stop_background();
    });
}

TEST_P(BackgroundTask, NoLongOperationRunsWithoutAConfigurationOrWhileItWaitsForTheHost)
{
    // A rebuild scan, asked for, ends with its first step; until then the request stays. The task's start is past.
    in_kernel([] {
        start_background();
        OS_sleep(5);
        rebuild_needed = true;
        OS_sleep(100);
        EXPECT_TRUE(rebuild_needed);

        // The configuration arrives already waiting for the host, so that no pass sees one without the other.
        ris_image* configuration = get_ris_memory();
        init_empty_ris(*configuration);
        {
            const section_guard guard;
            IoPathVars.abnormal_volume_state = true;
            write_unlocked(global_ris, configuration);
        }
        OS_sleep(100);
        EXPECT_TRUE(rebuild_needed);

        // Nothing else changes, so the request being served now shows that this flag alone was
        // holding it back.
        IoPathVars.abnormal_volume_state = false;
        OS_sleep(100);
        EXPECT_FALSE(rebuild_needed);
        stop_background();
    });
}

TEST_P(BackgroundTask, SuspendReturnsOnlyOnceTheLoopIsParked)
{
    in_kernel([] {
        // Static because the process below becomes a plain function pointer and so cannot capture
        // a local variable.
        start_background();
        // The first pass is busy for 50 ticks before it reaches its pause point.
        static u32 busy_until;
        EXPECT_EQ(bkgnd_process_schedule(
                      [](void*) -> s32 {
                          OS_sleep(50);
                          atomic_set(&busy_until, OS_time_get());
                          return 0;
                      },
                      nullptr),
                  0);
        // Some 10 ticks into the 50 that the process sleeps. The suspend therefore has about 40
        // ticks to wait, and returning at once would fail the comparison with busy_until.
        OS_sleep(10);
        background_suspend();
        EXPECT_TRUE(background_paused);
        EXPECT_NE(atomic_read(&busy_until), 0U);
        EXPECT_GE(OS_time_get(), atomic_read(&busy_until));

        // Parked, it still runs the background processes.
        EXPECT_EQ(bkgnd_process_schedule(count_pass, nullptr), 0);
        EXPECT_GT(passes_during(20), 5U);
        EXPECT_TRUE(background_paused);

        background_resume();
        OS_sleep(10);
        EXPECT_FALSE(background_paused);
        stop_background();
    });
}

TEST_P(BackgroundTask, TheHostPausesAndResumes)
{
    in_kernel([] {
        start_background();
        OS_sleep(5);
        logical_request& request = alloc_logical_request();
        EXPECT_EQ(bmic_background_suspend(request), COMMAND_COMPLETE);
        // Checked without a sleep in between: the command must not complete before the loop has
        // really stopped.
        EXPECT_TRUE(host_background_paused);
        EXPECT_EQ(disable_hot_plug_events, 0);

        EXPECT_EQ(bmic_background_resume(request), COMMAND_COMPLETE);
        // Two flags: this one is the host's wish, the next the loop's report that it has parked. A
        // resume clears the first, and the second follows when the loop gets there.
        EXPECT_FALSE(host_background_pause);
        EXPECT_FALSE(host_background_paused); // the resume waits a second, by which the loop has moved on
        free_logical_request(request);
        stop_background();
    });
    EXPECT_TRUE(logged("host background disk suspend (disable_hot_plug=0)"));
    EXPECT_TRUE(logged("host_background_resume (disable_hot_plug=0, sep_scan=0)"));
    EXPECT_FALSE(logged("host_background_resume: delay."));
}

TEST_P(BackgroundTask, AHostPauseThatStoppedHotPlugEventsStaysWhereDiscoveryGaveUp)
{
    // An expander made discovery disable every device; a rescan would only do so again, so nothing is resumed.
    in_kernel([] {
        start_background();
        OS_sleep(5);
        logical_request& request = alloc_logical_request();
        // The block number carries the option to stop hot-plug events as well. The test before
        // leaves it alone and finds the events still enabled.
        request.block = 1;
        EXPECT_EQ(bmic_background_suspend(request), COMMAND_COMPLETE);
        EXPECT_EQ(disable_hot_plug_events, HOT_PLUG_PAUSED);

        PALMGR.addFlags |= MGR_EXPANDER_SEEN;
        EXPECT_EQ(bmic_background_resume(request), COMMAND_COMPLETE);
        // The command completes all the same, so its status does not tell the host that the pause
        // is still in force. The sleep that follows gives the loop time to move on if it wrongly
        // could.
        EXPECT_TRUE(host_background_pause);
        OS_sleep(10);
        EXPECT_TRUE(host_background_paused);

        // An update of the configuration table lifts the pause that the resume command left
        // standing.
        background_resume_on_cfg_tbl_update();
        OS_sleep(10);
        EXPECT_FALSE(host_background_paused);
        free_logical_request(request);
        stop_background();
    });
    EXPECT_TRUE(logged("host background disk suspend (disable_hot_plug=1)"));
    EXPECT_TRUE(logged("host_background_resume (disable_hot_plug=1, sep_scan=0)"));
    EXPECT_FALSE(logged("host_background_resume: delay."));
}

TEST_P(BackgroundTask, ProcessesRunNewestFirstAndOneThatIsNotDoneHoldsTheOthers)
{
    in_kernel([] {
        test::start_memory_pools();
        static u32 calls[3];
        static s32 answers[3] = {0, 7, 0};
        // One callback serves three processes, told apart by an index passed as the pointer's
        // value. Cancelling accordingly needs both the callback and that value.
        auto callback = [](void* priv) -> s32 {
            const auto index = reinterpret_cast<uintptr_t>(priv);
            calls[index]++;
            return answers[index];
        };
        for (uintptr_t index = 0; index < 3; index++)
            EXPECT_EQ(bkgnd_process_schedule(callback, reinterpret_cast<void*>(index)), 0);

        // The first run calls 2 and goes on to 1; the second starts at 1 again. Hence the counts
        // of 1, 2 and 0.
        bknd_process_run(); // 2 is done; 1 is not, and 0 waits behind it
        bknd_process_run();
        EXPECT_EQ(calls[2], 1U);
        EXPECT_EQ(calls[1], 2U);
        EXPECT_EQ(calls[0], 0U);

        // Process 2 answered 0 and has left the list, so there is nothing to cancel.
        EXPECT_EQ(bknd_process_cancel(callback, reinterpret_cast<void*>(2)), -1);
        EXPECT_EQ(bknd_process_cancel(callback, reinterpret_cast<void*>(0)), 0); // from behind the head
        answers[1] = 0;
        // Process 1 now finishes with its third call. The further run would reach 0 if the cancel
        // had not removed it.
        bknd_process_run();
        bknd_process_run();
        EXPECT_EQ(calls[1], 3U);
        EXPECT_EQ(calls[0], 0U);
    });
}

// ---- The daily surface report

TEST_P(BackgroundTask, ADayWithoutAPassIsCountedAndEveryWeekOneIsWarned)
{
    in_kernel([] {
        test::start_memory_pools();
        init_event_notifier();
        global_ris = get_ris_memory();
        init_empty_ris(*global_ris);
        unit_config& unit = current_layout(5);
        unit.volume_state = VOLUME_OK;
        unit.ft_mode = 3;
        // Chosen so that six days cover a warning and the end of the count. The first day gives
        // 252, which is 36 weeks; 255 is followed by 245, which is 35 weeks, and so is warned of
        // again.
        unit.days_without_pass = 251;
        u32 now = 0;
        auto next_day = [&] {
            // One tick past the interval, so the report is due at each call.
            now += SURFACE_REPORT_INTERVAL + 1;
            return test::printed_by([&] { surface_report_if_due(now); });
        };

        std::vector<u32> days;
        std::string warnings;
        for (u32 day = 0; day < 6; day++) {
            warnings += next_day();
            days.push_back(unit.days_without_pass);
        }
        EXPECT_EQ(days, (std::vector<u32>{252, 253, 254, 255, 245, 246}));
        EXPECT_NE(warnings.find("Logical drive U05 has not completed a Surface Analysis pass in 252 days."),
                  std::string::npos);
        EXPECT_NE(warnings.find("Logical drive U05 has not completed a Surface Analysis pass in 245 days."),
                  std::string::npos);
        EXPECT_EQ(warnings.find("in 253 days"), std::string::npos);

        surface_report_if_due(now + 10); // not a day later: nothing
        EXPECT_EQ(unit.days_without_pass, 246);

        // A pass completed since the last report sets the count back to 0 and is announced.
        unit.surface_pass_count = 1;
        const std::string done = next_day();
        EXPECT_EQ(unit.days_without_pass, 0);
        EXPECT_NE(done.find("Logical drive U05 has completed a surface analysis pass."), std::string::npos);

        unit.ft_mode = 0; // no redundancy, nothing to report
        // Counting on would make it 7, a full week, so a unit wrongly included would show in the
        // count.
        unit.days_without_pass = 6;
        next_day();
        EXPECT_EQ(unit.days_without_pass, 6);
    });
}

// ---- Random numbers

TEST_P(BackgroundTask, ARandomWordIsThreeFifteenBitDrawsAndTheTimer)
{
    in_kernel([] {
        u32 state = 77;
        auto draw = [&state] {
            // The same linear congruential step as the generator under test, repeated here so that
            // its draws can be foretold. A draw is bits 16 to 30 of the new state.
            state = state * 1103515245 + 12345;
            return state >> 16 & 0x7FFF;
        };
        random_seed(77);
        // Read once and used for three words, so the expectations hold only while the timer gives
        // the same value during the calls below.
        const u32 timer = HAL_API_Timer_ReadLPTimer();
        const u32 r1 = draw();
        const u32 r2 = draw();
        const u32 r3 = draw();
        // Only the low two bits of the first draw survive the shift by 30: 2 + 15 + 15 fill the 32
        // bits.
        EXPECT_EQ(rand32(), ((r1 << 30) | (r2 << 15) | r3) ^ timer);

        const u64 high = ((draw() << 30) | (draw() << 15) | draw()) ^ timer;
        const u64 low = ((draw() << 30) | (draw() << 15) | draw()) ^ timer;
        // The word drawn first is the upper half. The draws continue from those of rand32, without
        // a new seed.
        EXPECT_EQ(rand64(), high << 32 | low);
    });
}

// ---- The drive test

TEST_P(BackgroundTask, ARewriteTestSkipsADriveOfExactlyItsReserve)
{
    // Addresses are drawn modulo the blocks beyond the reserve, of which this drive has none.
    in_kernel([] {
        test::start_memory_pools();
        drive_params = mem_alloc_zeroed<drive_parameters>(MEM_LPRAM, MEM_WAIT, MAX_DRIVES);
        for (u32 drive = 0; drive < MAX_DRIVES; drive++)
            reset_drive_params(drive_params[drive]);
        // Present, marked for the rewrite test and with the test asked for, the drive meets the
        // other conditions set up here; its size is what must keep it out.
        drive_params[3].drive_present = true;
        drive_params[3].drive_blocks = 65'792;
        blink_data.drive[3] = BLINK_REWRITE_TEST;
        drive_test_needed = true;

        const u32 logicals = logical_requests_available();
        const u32 sent = atomic_read(&IoPathVars.physicals_sent);
        drive_test_cycle();
        EXPECT_EQ(logical_requests_available(), logicals);
        EXPECT_EQ(atomic_read(&IoPathVars.physicals_sent), sent);
        EXPECT_EQ(ati_counter, 0U); // no rewrite cycle was counted
    });
}

// ---- The polls of single devices

TEST_P(BackgroundTask, ASelfTestPollWithoutXrramWaitsForALaterPass)
{
    // The host's transfers may hold all of XRRAM for a while; the loop must not stop behind them.
    in_kernel([] {
        test::start_memory_pools();
        drive_params = mem_alloc_zeroed<drive_parameters>(MEM_LPRAM, MEM_WAIT, MAX_DRIVES);
        for (u32 drive = 0; drive < MAX_DRIVES; drive++)
            reset_drive_params(drive_params[drive]);
        drive_params[3].drive_present = true;
        dst_running[3] = true;

        xrram_desc* held[64] = {};
        u32 count = 0;
        // Takes the largest free piece again and again, since free memory need not be in one
        // piece. The second condition keeps the loop within the array, and the assertion after it
        // ends the test if 64 pieces were not enough.
        while (XRRAM_Avail() != 0 && count < 64)
            XRRAM_Alloc(XRRAM_Largest(), &held[count++], 1);
        ASSERT_EQ(XRRAM_Avail(), 0U);

        const u32 logicals = logical_requests_available();
        const u32 physicals = physical_requests_available();
        const u32 sent = atomic_read(&IoPathVars.physicals_sent);
        // Called directly, while this test itself holds the memory: a poll that waited for it
        // would never return.
        poll_drive_self_test(3);
        // Still marked as running, so a later pass asks again. The unchanged counts below show
        // that the poll kept no request and sent none.
        EXPECT_TRUE(dst_running[3]);
        EXPECT_EQ(logical_requests_available(), logicals);
        EXPECT_EQ(physical_requests_available(), physicals);
        EXPECT_EQ(atomic_read(&IoPathVars.physicals_sent), sent);

        for (u32 i = 0; i < count; i++)
            XRRAM_Free(held[i]);
        dst_running[3] = false;
    });
}

} // namespace
