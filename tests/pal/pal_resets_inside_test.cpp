// Resets, aborts and queries of a device, the back-end's reports of how they ended, and the freezes they leave.
#include "core/dispatch.h"
#include "core/send.h"
#include "core/timeout.h"
#include "log/lockup.h"
#include "os/section.h"
#include "pal/freeze.h"
#include "pal/manager.h"
#include "pal/phys.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

namespace test {
namespace {

namespace pal = scripted;
using pal::slot;

constexpr u32 DRIVE = 3;
constexpr u64 HANDLE = 0x103;

// Restarts the scripted back-end with a single direct drive. The calls made during discovery are
// cleared, so that the tests can count from zero or compare the whole list. SATA is the default; a
// test that changes paths asks for SAS instead.
void start_with_one_drive(device_type type = DEV_SATA)
{
    pal::start(8);
    pal::plan.at_discovery = {pal::drive_on_phy(DRIVE, HANDLE, type)};
    EXPECT_EQ(pal::discover(), PAL_OK);
    pal::calls.clear();
}

// Plays the part of the back-end reporting the end of a task management operation on the one
// drive. Some tests use PAL_API_SetDeviceState instead, which takes the same codes along with
// state bits.
void report(u32 code)
{
    PAL_API_CompleteDeviceTaskMgmt(0, HANDLE, code);
}

// Looks the entry up anew on each use, so the result follows restarts within a loop.
PALDeviceInfo& drive()
{
    return pal_device(DRIVE);
}

class PalResets : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(PalResets);

// Each operation, and the state word and bit that it marks as pending while the back-end works on it.
struct pending_operation {
    const char* name;
    slot op;
    // Sends the operation to DRIVE and returns the result of the PAL call, so that the tests can
    // loop over operations whose argument lists differ.
    std::function<u32()> request;
    // The two state words have separate bit sets, so a pending bit means something only together
    // with the word it belongs to. state_of() makes that choice.
    bool in_state_byte; // DevState; else extDevState
    u32 pending;
};

// The order is part of the contract: AcceptedOperationsStayPendingUntilTheirReport picks entries
// by index, for example 3 for ResetDevice and 5 for QueryTask. Insert new operations at the end or
// adjust those numbers.
std::vector<pending_operation> operations()
{
    // Static because the lambda for QueryTask uses it without capturing it, after this function
    // has returned.
    static PALPhyReq query = {};
    query.PALRootPtr = &pal::root();
    // Operations share bits: aborting and clearing a task set both use the abort bit, and the
    // three resets share the reset bit. Each query has its own bit in extDevState.
    return {
        {"AbortTaskSet", slot::AbortTaskSet, [] { return PAL_API_AbortTaskSet(DRIVE, ACTIVE_PATH, 0); }, true,
         DEV_STATE_ABORT_PENDING},
        {"ClearTaskSet", slot::ClearTaskSet, [] { return PAL_API_ClearTaskSet(DRIVE, 0, 0); }, true,
         DEV_STATE_ABORT_PENDING},
        {"ResetLU", slot::ResetLU, [] { return PAL_API_ResetLU(DRIVE, ACTIVE_PATH, 0); }, true,
         DEV_STATE_RESET_PENDING},
        {"ResetDevice", slot::ResetDevice, [] { return PAL_API_ResetDevice(DRIVE, ACTIVE_PATH); }, true,
         DEV_STATE_RESET_PENDING},
        {"DeviceITNexusReset", slot::DeviceITNexusReset, [] { return PAL_API_DeviceITNexusReset(DRIVE, ACTIVE_PATH); },
         true, DEV_STATE_RESET_PENDING},
        {"QueryTask", slot::QueryTask,
         [] {
             u8 response[4] = {};
             return PAL_API_QueryTask(DRIVE, ACTIVE_PATH, 7, query, response);
         },
         false, DEV_QUERY_TASK_PENDING},
        {"QueryTaskSet", slot::QueryTaskSet,
         [] {
             u8 response[4] = {};
             return PAL_API_QueryTaskSet(DRIVE, ACTIVE_PATH, 0, response);
         },
         false, DEV_QUERY_TASK_SET_PENDING},
        {"QueryAsyncEvent", slot::QueryAsyncEvent,
         [] {
             u8 response[4] = {};
             u8 sense[32] = {};
             return PAL_API_QueryAsyncEvent(DRIVE, ACTIVE_PATH, 0, response, sense);
         },
         false, DEV_QUERY_ASYNC_PENDING},
    };
}

u32 state_of(const pending_operation& operation)
{
    return operation.in_state_byte ? drive().DevState : drive().extDevState;
}

TEST_P(PalResets, AnOperationThatTheBackEndLacksIsRefusedBeforeAnythingChanges)
{
    in_kernel([] {
        for (const pending_operation& operation : operations()) {
            // Starting afresh for each operation keeps the state and the recorded calls of the one
            // before out of these checks.
            start_with_one_drive();
            pal::lack(operation.op);
            EXPECT_EQ(operation.request(), PAL_UNSUPPORTED) << operation.name;
            EXPECT_EQ(drive().DevState, 0) << operation.name;
            EXPECT_EQ(drive().extDevState, 0U) << operation.name;
            // The reset timer must not be started either, since a refused operation leaves nothing
            // to time.
            EXPECT_EQ(PALMGR.addFlags & MGR_RESET_TIMER_RUNNING, 0U) << operation.name;
            EXPECT_TRUE(pal::calls.empty()) << operation.name;
        }
        // These two are not in the table because they mark no pending bit on the drive. For the
        // reset of all ports it is the adapter's state that must stay as it was.
        start_with_one_drive();
        pal::lack(slot::AbortTask);
        EXPECT_EQ(PAL_API_AbortTask(DRIVE, ACTIVE_PATH, 7, nullptr), PAL_UNSUPPORTED);
        pal::lack(slot::ResetAllPorts);
        EXPECT_EQ(PAL_API_ResetAllPorts(0), PAL_UNSUPPORTED);
        EXPECT_EQ(pal::root().state, ADAPTER_RUNNING);
    });
    // The refusal comes before the log line that a reset writes, so not even an attempt is
    // recorded.
    EXPECT_FALSE(logged("PALResetDevice"));
}

TEST_P(PalResets, AnOperationThatTheBackEndRefusesLeavesNothingPending)
{
    in_kernel([] {
        for (const pending_operation& operation : operations()) {
            start_with_one_drive();
            u32 seen_during_call = 0;
            // Runs while the back-end call is in progress, which shows that the bit is set before
            // the call and not after it returns. It refers to locals of this loop pass, so it must
            // not run once the pass has ended.
            pal::plan.reaction(operation.op) = [&](const pal::call& made) {
                EXPECT_EQ(made.handle, HANDLE) << operation.name;
                seen_during_call = state_of(operation);
            };
            pal::plan.answer(operation.op) = PAL_FAILED;
            // The result is not compared, because it differs by operation: a refused reset with no
            // commands outstanding returns PAL_OK, as a later test shows.
            operation.request();
            EXPECT_TRUE(seen_during_call & operation.pending) << operation.name << " is pending during the call";
            EXPECT_FALSE(state_of(operation) & operation.pending) << operation.name;
            EXPECT_EQ(pal::calls_of(operation.op).size(), 1U) << operation.name;
        }
    });
}

TEST_P(PalResets, AcceptedOperationsStayPendingUntilTheirReport)
{
    // Pairs an index into operations() with the code that should end that operation.
    struct ending {
        u32 operation;
        u32 code;
    };
    in_kernel([] {
        // Failures are listed beside successes because both must clear the pending bit; what else
        // they leave behind is checked in other tests.
        for (ending end : std::vector<ending>{{0, TM_ABORT_SET_DONE},
                                              {1, TM_ABORT_SET_FAILED},
                                              {3, TM_RESET_DONE},
                                              {5, TM_QUERY_TASK_DONE},
                                              {5, TM_QUERY_TASK_FAILED},
                                              {6, TM_QUERY_TASK_SET_DONE},
                                              {7, TM_QUERY_ASYNC_FAILED}}) {
            // Copied, not bound by reference into the list: operations() returns a temporary,
            // which is gone at the end of this statement.
            const pending_operation operation = operations()[end.operation];
            start_with_one_drive();
            EXPECT_EQ(operation.request(), PAL_OK) << operation.name;
            EXPECT_TRUE(state_of(operation) & operation.pending) << operation.name;
            report(end.code);
            EXPECT_FALSE(state_of(operation) & operation.pending) << operation.name << " after " << end.code;
        }
    });
}

TEST_P(PalResets, ASecondResetWhileOneIsPendingSendsNothing)
{
    in_kernel([] {
        start_with_one_drive();
        one_sec_tick = 40;
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        EXPECT_EQ(drive().DevState, DEV_STATE_RESET_PENDING);
        EXPECT_EQ(drive().reset_start, 40U);
        EXPECT_TRUE(PALMGR.addFlags & MGR_RESET_TIMER_RUNNING);

        // Wipes the traces of the first reset while leaving it pending, so that whatever appears
        // next was set by the repeated requests.
        drive().reset_start = 0;
        PALMGR.addFlags = 0;
        one_sec_tick = 41;
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        EXPECT_EQ(PAL_API_ResetLU(DRIVE, ACTIVE_PATH, 0), PAL_OK);
        EXPECT_EQ(PAL_API_DeviceITNexusReset(DRIVE, ACTIVE_PATH), PAL_OK);
        // The repeated requests are accepted and restart the clock at 41, although the single
        // recorded call shows that none of them reached the back-end. Any of the three kinds of
        // reset counts as a repeat, because they share the pending bit.
        EXPECT_EQ(drive().reset_start, 41U);
        EXPECT_TRUE(PALMGR.addFlags & MGR_RESET_TIMER_RUNNING);
        EXPECT_EQ(pal::calls, (std::vector<pal::call>{{slot::ResetDevice, HANDLE, 0}}));
    });
    EXPECT_TRUE(logged("PALResetDevice: D003, p0 -- handle=0x00000103\n"));
}

TEST_P(PalResets, AFailedResetIsRetriedTwiceAndThenTheDriveIsGivenUp)
{
    in_kernel([] {
        start_with_one_drive();
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        // The calls add up to one for the request and one for each retry: two after the first
        // failure and three after the second.
        for (u8 retry = 1; retry <= 2; retry++) {
            PAL_API_SetDeviceState(0, HANDLE, TM_RESET_FAILED);
            EXPECT_EQ(drive().reset_retries, retry);
            EXPECT_TRUE(drive().DevState & DEV_STATE_RESET_PENDING);
            EXPECT_EQ(pal::calls_of(slot::ResetDevice).size(), 1U + retry);
        }
        PAL_API_SetDeviceState(0, HANDLE, TM_RESET_FAILED);
        // The third failure sends nothing more and clears the pending bit, so the drive does not
        // wait for a report that will not come.
        EXPECT_EQ(pal::calls_of(slot::ResetDevice).size(), 3U);
        EXPECT_FALSE(drive().DevState & DEV_STATE_RESET_PENDING);

        // A reset that completes starts the count anew.
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        // Without this return to zero, retries used up by an earlier reset would shorten the next
        // one.
        PAL_API_SetDeviceState(0, HANDLE, TM_RESET_DONE);
        EXPECT_EQ(drive().reset_retries, 0);
    });
}

TEST_P(PalResets, ARetryThatCannotBeSentWithCommandsOutstandingLocksUp)
{
    // Uses the kernel's run directly, since this run is meant to end in a lockup and the outcome
    // has to be examined.
    sim::Outcome outcome = kernel().run([] {
        start_with_one_drive();
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        // Set only after the first reset was accepted, so the refusal strikes the retry that the
        // failure report sets off.
        pal::plan.answer(slot::ResetDevice) = PAL_FAILED;
        // The count decides the outcome. With commands still out and no reset under way, the
        // firmware locks up; the number 2 reappears in both messages.
        pdd[DRIVE].outstanding = 2;
        report(TM_RESET_FAILED);
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_SMGR_RESET_TARGET_ERROR);
    EXPECT_TRUE(logged("WARNING: D003 reset failed with cmds=2\n"));
    EXPECT_TRUE(logged("ERROR: PAL_API_CDTM D003 reset-retry failed with cmds=2, locking up\n"));
}

TEST_P(PalResets, ARefusedResetCountsAsDoneOnlyWhenNothingIsOutstanding)
{
    in_kernel([] {
        start_with_one_drive();
        pal::plan.answer(slot::ResetDevice) = PAL_FAILED;
        // The back-end refuses, yet the result is PAL_OK, because no command is waiting for the
        // reset to clear it away.
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        pdd[DRIVE].outstanding = 1;
        // The same refusal with one command outstanding is passed on to the caller. The pending
        // bit is still withdrawn, since no report will follow.
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_FAILED);
        EXPECT_FALSE(drive().DevState & DEV_STATE_RESET_PENDING);
        pdd[DRIVE].outstanding = 0;

        // A handle that the back-end has given up is no target.
        drive().active().handle = NO_HANDLE;
        // Success without a call: there is nothing left at the back-end to reset.
        EXPECT_EQ(PAL_API_DeviceITNexusReset(DRIVE, ACTIVE_PATH), PAL_OK);
        EXPECT_TRUE(pal::calls_of(slot::DeviceITNexusReset).empty());
    });
}

TEST_P(PalResets, AResetLeavesTheDriveFrozenForThreeSecondsUntilItsFreezeIsLifted)
{
    in_kernel([] {
        start_with_one_drive();
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        report(TM_RESET_DONE);
        // An equality check, so it proves two things: the pending bit is gone and the freeze has
        // taken its place.
        EXPECT_EQ(drive().DevState, DEV_STATE_FROZEN);
        EXPECT_EQ(drive().extDevState, DEV_FROZEN_BY_RESET);
        EXPECT_EQ(drive().freeze_timer, 3U);
        EXPECT_EQ(PALMGR.frozen_devices, 1U);

        // This report does not lift a freeze left by a reset. The explicit unfreeze below does,
        // and it clears the reason, the timer and the count along with the state.
        report(TM_UNFREEZE);
        EXPECT_EQ(drive().DevState, DEV_STATE_FROZEN);

        PAL_API_DeviceForceIoUnfreeze(0, HANDLE);
        EXPECT_EQ(drive().DevState, 0);
        EXPECT_EQ(drive().extDevState, 0U);
        EXPECT_EQ(drive().freeze_timer, 0U);
        EXPECT_EQ(PALMGR.frozen_devices, 0U);
    });
}

TEST_P(PalResets, AFreezeSetsItsTimerAndAnotherStartsItAgain)
{
    in_kernel([] {
        start_with_one_drive();
        PAL_API_DeviceForceIoFreeze(0, HANDLE, DEV_FROZEN_BY_BACKEND);
        EXPECT_EQ(drive().DevState, DEV_STATE_FROZEN);
        // A freeze by the back-end or by a lost link runs for 10, against the 3 that a completed
        // reset sets.
        EXPECT_EQ(drive().freeze_timer, 10U);
        // Lowered as if time had passed, so that a restart to 10 can be told from a timer left
        // alone.
        drive().freeze_timer = 4;
        PAL_API_DeviceForceIoFreeze(0, HANDLE, DEV_FROZEN_BY_LINK);
        EXPECT_EQ(drive().freeze_timer, 10U);
        // Reasons add up while the device is counted once. Counting it again for the second reason
        // would leave frozen_devices too high after a single unfreeze.
        EXPECT_EQ(drive().extDevState, DEV_FROZEN_BY_BACKEND | DEV_FROZEN_BY_LINK);
        EXPECT_EQ(PALMGR.frozen_devices, 1U);

        // Reports for handles that are not in the table change nothing.
        PAL_API_DeviceForceIoUnfreeze(0, 0x999);
        // The handle is right but the adapter is not, and that is enough for the report to be
        // ignored.
        PAL_API_CompleteDeviceTaskMgmt(1, HANDLE, TM_UNFREEZE);
        EXPECT_EQ(drive().DevState, DEV_STATE_FROZEN);
    });
}

TEST_P(PalResets, GoneMarksADeviceWithOnePathButNotOneWithTwo)
{
    in_kernel([] {
        start_with_one_drive(DEV_SAS); // a SATA drive would be reset when it changes paths
        // With its one path gone, the device itself is gone. The clearing report then takes the
        // mark away again.
        PAL_API_SetDeviceState(0, HANDLE, DEV_STATE_GONE);
        EXPECT_EQ(drive().DevState, DEV_STATE_GONE);
        report(TM_CLEAR_STATE);
        EXPECT_EQ(drive().DevState, 0);

        PALDeviceDesc second = pal::drive_on_phy(DRIVE, 0x203);
        PAL_MGR_AddDevicePath(DRIVE, second);
        EXPECT_EQ(drive().path_count, 2);
        // The other path still works, so the gone bit is dropped while the reset bit passed in the
        // same value is kept.
        PAL_API_SetDeviceState(0, HANDLE, DEV_STATE_GONE | DEV_STATE_RESET_PENDING);
        EXPECT_EQ(drive().DevState, DEV_STATE_RESET_PENDING);

        // Out of service, a device keeps its state through a reset and a clearing report.
        drive().DevState = DEV_STATE_OUT_OF_SERVICE;
        // The reset answers PAL_OK, but the state stays exactly out of service: no pending bit is
        // added, and the clearing report does not wipe it.
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        report(TM_CLEAR_STATE);
        EXPECT_EQ(drive().DevState, DEV_STATE_OUT_OF_SERVICE);
    });
}

TEST_P(PalResets, AnAbortOfTheTaskSetThatFailsWithCommandsOutstandingIsNoted)
{
    in_kernel([] {
        start_with_one_drive();
        // The outstanding command is what makes the failed abort leave DEV_STATE_ABORT_INCOMPLETE
        // behind.
        pdd[DRIVE].outstanding = 1;
        EXPECT_EQ(PAL_API_AbortTaskSet(DRIVE, ACTIVE_PATH, 0), PAL_OK);
        report(TM_ABORT_SET_FAILED);
        EXPECT_EQ(drive().DevState, DEV_STATE_ABORT_INCOMPLETE);

        // A reset replaces the abort.
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        // Equality again: the mark of the incomplete abort must have made way for the reset, not
        // stand beside it.
        EXPECT_EQ(drive().DevState, DEV_STATE_RESET_PENDING);
        report(TM_NEXUS_RESET_FAILED);
        // A failed nexus reset leaves no freeze, unlike a completed reset, but its failure is kept
        // in extDevState.
        EXPECT_EQ(drive().DevState, 0);
        EXPECT_EQ(drive().extDevState, DEV_NEXUS_RESET_FAILED);
        pdd[DRIVE].outstanding = 0;
    });
    EXPECT_TRUE(logged("WARNING: D003 I_T Nexus reset failed\n"));
}

TEST_P(PalResets, ResettingAllPortsIsOnlyForTheFirstBus)
{
    in_kernel([] {
        start_with_one_drive();
        // The back-end does offer this operation here, so the refusal comes from the bus number
        // alone, and no call is made.
        EXPECT_EQ(PAL_API_ResetAllPorts(1), PAL_UNSUPPORTED);
        EXPECT_TRUE(pal::calls.empty());
    });
}

TEST_P(PalResets, TheHeartbeatEndsAFreezeWhenItsTimerRunsOutButNotOneByAParent)
{
    in_kernel([] {
        start_with_one_drive();
        EXPECT_EQ(PAL_API_ResetDevice(DRIVE, ACTIVE_PATH), PAL_OK);
        report(TM_RESET_DONE);
        // Each call of the check stands for one second. The drive must still be frozen before the
        // third call, which brings the timer from 1 to 0 and ends the freeze.
        for (u32 second = 1; second <= 3; second++) {
            EXPECT_TRUE(drive().DevState & DEV_STATE_FROZEN) << second;
            check_device_iofreeze_timeout(DRIVE);
        }
        EXPECT_EQ(drive().DevState, 0);
        EXPECT_EQ(drive().extDevState, 0U);

        PAL_API_DeviceForceIoFreeze(0, HANDLE, DEV_FROZEN_BY_BACKEND);
        // Nine of the ten seconds pass and the freeze holds; the single call after the loop is the
        // tenth.
        for (u32 second = 1; second <= 9; second++)
            check_device_iofreeze_timeout(DRIVE);
        EXPECT_TRUE(drive().DevState & DEV_STATE_FROZEN);
        check_device_iofreeze_timeout(DRIVE);
        EXPECT_EQ(drive().DevState, 0);

        // Twenty calls are twice the longest timer used above. A freeze by a parent must outlast
        // them, because it depends on the parent and not on time.
        PAL_API_DeviceForceIoFreeze(0, HANDLE, DEV_FROZEN_BY_PARENT);
        for (u32 second = 1; second <= 20; second++)
            check_device_iofreeze_timeout(DRIVE);
        EXPECT_TRUE(drive().DevState & DEV_STATE_FROZEN);
    });
    EXPECT_TRUE(logged("IO_FREEZE timeout on D003 DevType=1 DevState=0x10 extDevState=0x00010000 flags=0x01 "
                       "addFlags=0x00000001\n"));
    EXPECT_FALSE(logged("extDevState=0x00020000"));
}

TEST_P(PalResets, APhyChangeResetsTheDrivesOnItAndAnotherForTheSamePhyWaits)
{
    in_kernel([] {
        start_with_one_drive();
        const phy_control off = {.phys = bit(DRIVE), .operation = PHY_TURN_OFF};
        EXPECT_EQ(PAL_API_SetAdapterPhy(0, off), PAL_OK);
        // The drive is marked as being reset, yet the list of calls holds only the phy change: no
        // reset of the drive itself is sent.
        EXPECT_EQ(drive().DevState, DEV_STATE_RESET_PENDING);
        EXPECT_EQ(pal::calls, (std::vector<pal::call>{{slot::SetAdapterPhy, 0, bit(DRIVE)}}));
        // Phy 5 is idle, but the mask also holds DRIVE's phy, which is still changing. The overlap
        // makes the whole request busy, and no part of it is sent.
        EXPECT_EQ(PAL_API_SetAdapterPhy(0, {.phys = bit(DRIVE) | bit(5), .operation = PHY_TURN_ON}), PAL_BUSY);
        EXPECT_EQ(pal::calls.size(), 1U);

        // The report for the phy ends the change: it takes the pending bit off the drive without
        // leaving a freeze, and with no phy still changing the wait returns at once with PAL_OK.
        PAL_API_SetAdapterPhyState(0, DRIVE, true);
        EXPECT_EQ(drive().DevState, 0);
        EXPECT_EQ(pal::root().phys_changing, 0U);
        EXPECT_EQ(PAL_API_WaitForPhyChangesToComplete(), PAL_OK);

        pal::lack(slot::SetAdapterPhy);
        EXPECT_EQ(PAL_API_SetAdapterPhy(0, off), PAL_UNSUPPORTED);
        EXPECT_EQ(PAL_API_DisableCtrlPhys(0), PAL_UNSUPPORTED);
        // The refusal has to come before the drives on the phy are marked, or the drive would wait
        // for a report of a change that was never sent.
        EXPECT_EQ(drive().DevState, 0);
    });
}

} // namespace
} // namespace test
