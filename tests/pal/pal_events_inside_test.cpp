// Device events from inside: what the entry does at once, what the task does later, and that the hold on all drive I/O
// during a removal is released exactly once for each removal that took it.
#include "bkgnd/background.h"
#include "core/completion.h"
#include "core/dispatch.h"
#include "log/lockup.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/teardown.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "pal/queries.h"
#include "resource/io_path.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

namespace test {
namespace {

namespace pal = scripted;
using pal::slot;

constexpr u64 FIRST_EXPANDER = 0x200;
constexpr u64 SECOND_EXPANDER = 0x201;
constexpr be<u64> DRIVE_ADDRESS = 0x5000'C500'0000'1230;

// The tests play the back-end and report events, while PAL_Event_Task runs beside them. Where a
// test must see what the entry did before the task acts on it, it reports and checks inside one
// section_guard.
class PalEvents : public FirmwareTest {
protected:
    static void start_event_task()
    {
        start_tasks({PAL_Event_Task});
        // The start must be over before a test reports anything: a removal that comes before the
        // task runs takes no hold on drive I/O.
        EXPECT_TRUE(wait_for([] { return PAL_Task_started; }));
    }

    // A newcomer is brought up: here it never answers.
    static void start_event_task_with_silent_drives()
    {
        // The second task stands in for the drives. It fails each request that was sent with a
        // selection timeout and also processes the completions, so that the event task does not
        // wait for an answer for ever. The sleep while nothing is sent lets other tasks run.
        start_tasks({PAL_Event_Task, [] {
                         while (!threads_should_stop) {
                             if (pal::sent.empty()) {
                                 OS_sleep(1);
                                 continue;
                             }
                             // The request is looked up and its errors are set first, since
                             // complete_oldest() takes the entry off the list and hands the
                             // request to the completion entry.
                             physical_request& request = *pal::sent.front()->UserCmdPtr;
                             request.driver_status = REQUEST_FAILED;
                             request.iop_error = IOP_SELECTION_TIMEOUT;
                             pal::complete_oldest();
                             process_completions();
                         }
                     }});
        EXPECT_TRUE(wait_for([] { return PAL_Task_started; }));
    }

    // Lets the task work for up to `seconds`, until `done`.
    static bool wait_for(const std::function<bool()>& done, u32 seconds = 10)
    {
        for (u32 tick = 0; tick < seconds * TICKS_PER_SECOND; tick++) {
            // The guard is declared in the condition, so it covers the call of done() and is
            // released before the sleep. Held across the sleep, it would keep out the very task
            // that is waited for.
            if (section_guard guard; done())
                return true;
            OS_sleep(1);
        }
        // Running out of time is an answer and not a failure by itself, so callers wrap the call
        // in an expectation.
        return false;
    }

    // The entry counts a removal up and the task counts it down when it is through with it,
    // whether it acted on it or skipped it.
    static bool removals_handled() { return PALHotRemovedEventCount == 0; }

    static void start_with_direct_drives()
    {
        pal::start(8);
        pal::plan.at_discovery = {pal::drive_on_phy(3, 0x103), pal::drive_on_phy(4, 0x104)};
        EXPECT_EQ(pal::discover(), PAL_OK);
    }

    // The handles given back to the back-end, in the order of the calls. A handle in this list
    // means that its removal was carried out to the end.
    static std::vector<u64> handles_released()
    {
        std::vector<u64> handles;
        for (const pal::call& made : pal::calls_of(slot::RemoveDevHandle))
            handles.push_back(made.handle);
        return handles;
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(PalEvents);

TEST_P(PalEvents, ARemovalHoldsAllDriveIoUntilTheTaskHasHandledIt)
{
    in_kernel([] {
        start_with_direct_drives();
        start_event_task();
        {
            // Keeps the task away until both reports are in and checked; otherwise it could have
            // handled the first by then, and the count would be lower.
            section_guard guard;
            pal::report_removed(0x103);
            pal::report_removed(0x104);
            EXPECT_EQ(PALHotRemovedEventCount, 2U);
            EXPECT_TRUE(IoPathVars.driver_disabled);
        }
        EXPECT_TRUE(wait_for(removals_handled));
        // Two removals were counted, and the hold ends when the second has been handled.
        EXPECT_FALSE(IoPathVars.driver_disabled);
        EXPECT_EQ(handles_released(), (std::vector<u64>{0x103, 0x104}));
        // The entry is no longer present, but its address stays in the path.
        EXPECT_FALSE(pal_device(3).present);
        EXPECT_EQ(pal_device(3).Path[0].sas_address, 0x5000'C500'0000'000CU); // so that it may come back here
        EXPECT_EQ(PALMGR.device_count, 0);
        free_os_resources();
    });
}

TEST_P(PalEvents, ARemovalThatTheTaskSkipsStillReleasesTheHold)
{
    in_kernel([] {
        start_with_direct_drives();
        start_event_task();
        {
            section_guard guard;
            pal::report_removed(0x103);
            // Set after the report and in the same section: the removal has been counted and holds
            // the I/O, and the task finds hot plug paused when it gets to it.
            disable_hot_plug_events = HOT_PLUG_PAUSED;
        }
        EXPECT_TRUE(wait_for(removals_handled));
        EXPECT_FALSE(IoPathVars.driver_disabled);
        // The removal was skipped, so the drive stays in the table and its handle is not given
        // back, although the count went down.
        EXPECT_TRUE(pal_device(3).present);
        EXPECT_TRUE(handles_released().empty());
        // The task adds the missed bit to the pause, so whoever ends the pause can see that an
        // event was lost.
        EXPECT_EQ(disable_hot_plug_events, HOT_PLUG_PAUSED | HOT_PLUG_EVENT_MISSED);
        disable_hot_plug_events = 0;
        free_os_resources();
    });
}

TEST_P(PalEvents, ARemovalWhoseDeviceHasGoneByThenStillReleasesTheHold)
{
    in_kernel([] {
        start_with_direct_drives();
        start_event_task();
        {
            section_guard guard;
            pal::report_removed(0x103);
            // The device goes while its event still waits in the ring. The task then finds nothing
            // under 0x103 and releases no handle, but it must still count the removal down, or
            // drive I/O would stay held.
            PAL_MGR_RemoveDevice(3, ALL_PATHS, on_removal::KEEP_IDENTITY);
        }
        EXPECT_TRUE(wait_for(removals_handled));
        EXPECT_FALSE(IoPathVars.driver_disabled);
        EXPECT_TRUE(handles_released().empty());
        free_os_resources();
    });
}

TEST_P(PalEvents, ARemovalWhileHotPlugIsOffIsNotCountedAndReleasesNothing)
{
    in_kernel([] {
        start_with_direct_drives();
        start_event_task();
        {
            section_guard guard;
            // The other order than in the test of a skipped removal: the pause comes first, so the
            // entry neither counts the removal nor takes the hold.
            disable_hot_plug_events = HOT_PLUG_PAUSED;
            pal::report_removed(0x103);
            EXPECT_EQ(PALHotRemovedEventCount, 0U);
            EXPECT_FALSE(IoPathVars.driver_disabled);
        }
        // Its end is seen when the hold of a later removal ends.
        EXPECT_TRUE(wait_for([] { return (disable_hot_plug_events & HOT_PLUG_EVENT_MISSED) != 0; }));
        // Not before the missed bit has been seen: with the pause gone earlier, the task could
        // treat the removal of 0x103 as an ordinary one.
        disable_hot_plug_events = 0;
        {
            section_guard guard;
            pal::report_removed(0x104);
            // Starts from zero again. Had the uncounted removal taken one off, the count would be
            // wrong here.
            EXPECT_EQ(PALHotRemovedEventCount, 1U);
        }
        EXPECT_TRUE(wait_for(removals_handled));
        EXPECT_FALSE(IoPathVars.driver_disabled);
        EXPECT_EQ(PALHotRemovedEventCount, 0U);
        // 0x103 is absent, since its removal was passed over during the pause.
        EXPECT_EQ(handles_released(), (std::vector<u64>{0x104}));
        free_os_resources();
    });
}

TEST_P(PalEvents, BeforeTheTaskRunsARemovalIsCountedButHoldsNothing)
{
    in_kernel([] {
        start_with_direct_drives();
        // No guard is needed, as the task that could interfere has not been started.
        pal::report_removed(0x103);
        EXPECT_EQ(PALHotRemovedEventCount, 1U);
        EXPECT_FALSE(IoPathVars.driver_disabled);
        // The event has waited in the ring. The task picks it up when it starts and counts it
        // down, although there is no hold to release.
        start_event_task();
        EXPECT_TRUE(wait_for(removals_handled));
        EXPECT_EQ(handles_released(), (std::vector<u64>{0x103}));
        free_os_resources();
    });
}

TEST_P(PalEvents, AnAddThatStillWaitsWhenItsPathGoesIsCancelled)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {pal::expander(FIRST_EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F),
                                  pal::drive_on_phy(4, 0x104)};
        EXPECT_EQ(pal::discover(), PAL_OK);

        PALDeviceDesc added = pal::drive_behind(0x300, DRIVE_ADDRESS, FIRST_EXPANDER, 2);
        // The entry gives the drive a position at once and notes the waiting event in its path.
        // Bringing the drive up is left to the task, which does not run yet.
        pal::report_added(added);
        u32 position = PAL_API_DevHandleToIndex(0x300, 0);
        ASSERT_EQ(position, 8U);
        EXPECT_NE(pal_device(position).Path[0].pending_add, nullptr);

        // The add has not been handled, so nothing uses the drive. The entry removes it on the
        // spot: no removal is counted, and the handle goes back at once.
        pal::report_removed(0x300);
        EXPECT_FALSE(pal_device(position).present);
        EXPECT_EQ(PALHotRemovedEventCount, 0U);
        EXPECT_EQ(handles_released(), (std::vector<u64>{0x300}));

        // The task passes over the add, and handles the removal behind it.
        pal::report_removed(0x104);
        start_event_task();
        EXPECT_TRUE(wait_for(removals_handled));
        // 0x300 is listed once, so the cancelled add did not lead to a second release.
        EXPECT_EQ(handles_released(), (std::vector<u64>{0x300, 0x104}));
        free_os_resources();
    });
}

TEST_P(PalEvents, AReplacementWaitsForItsOlderCopyAndThenTakesItsPosition)
{
    in_kernel([] {
        start_with_direct_drives();
        // The newcomer is sent requests while it is brought up, and something has to complete
        // them.
        start_event_task_with_silent_drives();
        PALDeviceDesc newcomer = pal::drive_on_phy(3, 0x113);
        {
            section_guard guard;
            // Stands for a request that the old copy has not finished. The newcomer may not take
            // position 3 until this is back to zero.
            pdd[3].outstanding = 1;
            pal::report_added(newcomer);
            EXPECT_TRUE(pal_device(8).is_replacement);
            pal::report_removed(0x103);
        }
        // Gives the task time to make the move too early, if it did not wait for the old copy.
        OS_sleep(50);
        {
            section_guard guard;
            EXPECT_TRUE(pal_device(8).present) << "moved while the old copy still had a request outstanding";
            write_unlocked(pdd[3].outstanding, 0U); // the firmware changes it atomically
        }
        // After the newcomer has settled and been tried.
        EXPECT_TRUE(wait_for(removals_handled, 30));
        EXPECT_FALSE(IoPathVars.driver_disabled);

        // The newcomer now sits at 3, with its own handle and the persistent flag, and is no
        // longer a replacement. Lookups by handle follow it there, and position 8 is left as
        // forgotten.
        const PALDeviceInfo& moved = pal_device(3);
        EXPECT_TRUE(moved.present);
        EXPECT_EQ(moved.active().handle, 0x113U);
        EXPECT_TRUE(moved.DevFlags & DEV_FLAG_PERSISTENT);
        EXPECT_FALSE(moved.is_replacement);
        EXPECT_FALSE(pal_device(8).present);
        EXPECT_EQ(pal_device(8).DevType, DEV_FORGOTTEN);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x113, 0), 3U);
        // The moved newcomer and the drive at 4, which was not touched.
        EXPECT_EQ(PALMGR.device_count, 2);
        // The old copy's removal found its handle gone.
        EXPECT_TRUE(handles_released().empty());
        free_os_resources();
    });
    EXPECT_TRUE(logged("Waiting for 1 outstanding req on D003 to be aborted\n"));
    EXPECT_TRUE(logged("Hot-added device moved from pos D008 to persistent pos D003\n"));
}

// After its adapter's reset the back-end reports again every device that follows a new one in the adapter's list: here
// a drive that is present and stays. Its add takes a temporary position, as if the drive had been replaced, but the
// task finds the drive itself by the handle. Were the copy to outlast the event, each reset would leave more, until a
// drive that does replace another found no position.
TEST_P(PalEvents, ADriveReportedAgainWhileItStaysLeavesNoCopyBehind)
{
    in_kernel([] {
        start_with_direct_drives();
        start_event_task_with_silent_drives();
        // The positions from the first behind the direct-attached ones up to, but not including,
        // the last management device. One report more than this would run out of them if each left
        // a copy.
        const u32 temporary_positions = LAST_MGMT_DEVICE - PALMGR.max_direct_attached;
        for (u32 report = 1; report <= temporary_positions + 1; report++) {
            PALDeviceDesc again = pal::drive_on_phy(3, 0x103);
            pal::report_added(again);
            // A marker: the task takes events in order, so when the ScanPort call for drive 4 has
            // been made, the add before it is done.
            PAL_MGR_SetEvent({.type = PAL_EVENT_SCAN_PORT, .adapter = 0, .handle = 0x104}); // handled after it
            ASSERT_TRUE(wait_for([&] { return pal::calls_of(slot::ScanPort).size() == report; }, 60)) << report;
        }
        {
            section_guard guard;
            EXPECT_EQ(PALMGR.device_count, 2);
            EXPECT_TRUE(pal_device(3).present);
            EXPECT_FALSE(pal_device(3).DevFlags & DEV_FLAG_SUPERSEDED);
            for (u32 position = PALMGR.max_direct_attached; position < LAST_MGMT_DEVICE; position++) {
                EXPECT_FALSE(pal_device(position).present) << position;
                EXPECT_EQ(pal_device(position).Path[0].pending_add, nullptr) << position;
            }
            EXPECT_TRUE(handles_released().empty()); // the drive keeps its handle

            // A real replacement, on the other phy, finds the first temporary position free. It is
            // reported inside the section, so the task cannot move the newcomer before the checks.
            PALDeviceDesc newcomer = pal::drive_on_phy(4, 0x114);
            pal::report_added(newcomer);
            EXPECT_EQ(PAL_API_DevHandleToIndex(0x114, 0), 8U);
            EXPECT_TRUE(pal_device(8).is_replacement);
        }
        free_os_resources();
    });
    EXPECT_FALSE(logged("Dev Tbl OverFlow"));
}

TEST_P(PalEvents, LosingOneOfTwoPathsKeepsTheDeviceAndFreezesWhatHungOffThatPath)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {
            pal::expander(FIRST_EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F),
            pal::expander(0x2FF, pal::EXPANDER_ADDRESS, 12, 0xF0), // the same expander, through a second connector
            pal::expander(SECOND_EXPANDER, pal::EXPANDER_ADDRESS + 0x100, 12, 0xF0),
            pal::drive_behind(0x302, DRIVE_ADDRESS, FIRST_EXPANDER, 2),
            pal::drive_behind(0x400, DRIVE_ADDRESS + 0x40, FIRST_EXPANDER, 4),
            pal::drive_behind(0x401, DRIVE_ADDRESS + 0x41, SECOND_EXPANDER, 4, 2, true),
        };
        // The expander is at 28 with two paths, 0x200 and 0x2FF. The drive at 8 has one path,
        // through 0x200; the drive at 9 has two, one through each expander.
        EXPECT_EQ(pal::discover(), PAL_OK);
        ASSERT_EQ(pal_device(28).path_count, 2);
        ASSERT_EQ(pal_device(9).path_count, 2);
        start_event_task();

        // The entry drops a path by itself while another remains, so the checks follow without a
        // wait. The drive at 9 goes on with 0x400.
        pal::report_removed(0x401);
        EXPECT_EQ(pal_device(9).path_count, 1);
        EXPECT_EQ(pal_device(9).active().handle, 0x400U);
        pal::report_removed(FIRST_EXPANDER);
        EXPECT_EQ(pal_device(28).path_count, 1);
        // Neither loss took a device away, so no removal was counted and drive I/O was not held.
        EXPECT_EQ(PALHotRemovedEventCount, 0U);
        EXPECT_FALSE(IoPathVars.driver_disabled);

        // Those whose path ran through the lost one wait for it.
        EXPECT_TRUE(pal_device(8).DevState & DEV_STATE_FROZEN);
        // The reason is kept apart from the state: the link froze this drive, not a request from
        // the back-end.
        EXPECT_EQ(pal_device(8).extDevState, DEV_FROZEN_BY_LINK);
        EXPECT_TRUE(handles_released().empty());
        free_os_resources();
    });
}

TEST_P(PalEvents, FreezesFromTheBackEndPassOverManagementDevices)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {pal::expander(FIRST_EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F),
                                  pal::drive_behind(0x302, DRIVE_ADDRESS, FIRST_EXPANDER, 2)};
        EXPECT_EQ(pal::discover(), PAL_OK);

        // Both the expander and the drive are reported. No task is started, so what shows below
        // was done by the entry at once.
        for (u64 handle : {FIRST_EXPANDER, u64{0x302}})
            PAL_MGR_SetEvent({.type = PAL_EVENT_FREEZE, .adapter = 0, .handle = handle});
        EXPECT_EQ(pal_device(28).DevState, 0);
        EXPECT_EQ(pal_device(8).DevState, DEV_STATE_FROZEN);
        EXPECT_EQ(pal_device(8).extDevState, DEV_FROZEN_BY_BACKEND);

        // Ends the freeze and clears the reason with it, so that no old reason is left behind.
        PAL_MGR_SetEvent({.type = PAL_EVENT_UNFREEZE, .adapter = 0, .handle = 0x302});
        EXPECT_EQ(pal_device(8).DevState, 0);
        EXPECT_EQ(pal_device(8).extDevState, 0U);
    });
}

TEST_P(PalEvents, TheRingHoldsOneEventLessThanItsSlotsAndOverflowsIntoALockup)
{
    // Lives outside the run and is captured by reference, because the run ends in a lockup and
    // cannot return a result.
    u32 accepted = 0;
    sim::Outcome outcome = kernel().run([&] {
        pal::start(8);
        // No task empties the ring. The count goes up after a call has returned, so the call that
        // locks up is not included. Without a lockup the loop would stop at the full size, and the
        // last check would fail.
        for (; accepted < PAL_EVENT_RING_SIZE; accepted++)
            PAL_MGR_SetEvent({.type = PAL_EVENT_SCAN_PORT, .adapter = 0, .handle = 0x999});
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_PAL_EVENT_OVERFLOW);
    EXPECT_EQ(accepted, PAL_EVENT_RING_SIZE - 1);
}

TEST_P(PalEvents, TheTaskLogsWhatItDoesNotKnowAndPassesOverEventsOfUnknownDevices)
{
    in_kernel([] {
        start_with_direct_drives();
        // A type the task has no case for. It logs the number in hexadecimal, 12 as 0xC, and goes
        // on.
        PAL_MGR_SetEvent({.type = static_cast<pal_event_type>(12), .adapter = 0, .handle = 0x103});
        PAL_MGR_SetEvent({.type = PAL_EVENT_SCAN_PORT, .adapter = 0, .handle = 0x103});
        PAL_MGR_SetEvent({.type = PAL_EVENT_SCAN_PORT, .adapter = 0, .handle = 0x999});
        // Queued last: when this removal has been counted down, the three events before it have
        // been dealt with.
        pal::report_removed(0x104);
        start_event_task();
        EXPECT_TRUE(wait_for(removals_handled));
        // Of the two port scans, the one for the known handle 0x103 reached the back-end; the one
        // for 0x999 was passed over.
        EXPECT_EQ(pal::calls_of(slot::ScanPort).size(), 1U);
        free_os_resources();
    });
    EXPECT_TRUE(logged("Unhandled PAL Event 0xC\n"));
}

} // namespace
} // namespace test
