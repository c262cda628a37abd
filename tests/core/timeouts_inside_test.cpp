// The time-out list and the escalation of a command that does not end: abort, reset, reset again, lockup.
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "core/timeout.h"
#include "log/lockup.h"
#include "log/serial_output.h"
#include "os/section.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "pal/root.h"
#include "pal/task_management.h"
#include "resource/io_path.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"
#include "tests/support/kernel_fixture.h"

#include <gmock/gmock.h>

#include <array>
#include <string>
#include <vector>

namespace test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Takes a command's time-out from arming to lockup against an adapter that records what it is
// asked, with a clock that the tests advance themselves. arm() puts a request on the list headed
// by IoPathVars.outstanding_physicals; beat() raises one_sec_tick and calls timeout_tick(), which
// expires what is due and so drives requests through their handlers. Aborts and resets sent by
// that code end up in `calls`, with the second they came. Devices, drive parameters, adapter and
// requests are globals that the CoreTimeouts constructor prepares for each test.
constexpr u32 DRIVE = 3;
constexpr u64 HANDLE = 0x11;

// What the adapter was asked, and at which second.
struct task_call {
    std::string what;
    u32 second;
};
std::vector<task_call> calls;
// Globals, because the adapter's operations are plain functions whose parameters carry nothing of
// the test's.
u32 abort_answer = PAL_OK;
u32 reset_answer = PAL_OK;

u32 record_abort(u8, u64, u16, PALPhyReq*)
{
    calls.push_back({"abort", one_sec_tick});
    return abort_answer;
}

u32 record_reset(u8, u64, u16)
{
    calls.push_back({"reset", one_sec_tick});
    return reset_answer;
}

u32 reset_device(u8 adapter, u64 handle)
{
    return record_reset(adapter, handle, 0);
}

std::array<PALDeviceInfo, MAX_DRIVES> devices;
std::array<drive_parameters, MAX_DRIVES> drive_records;
PALRoot adapter;
std::array<physical_request, 8> requests;

// Follows next_outst from the head and takes no section itself, as some callers already hold one.
std::vector<physical_request*> listed()
{
    std::vector<physical_request*> order;
    for (physical_request* request = IoPathVars.outstanding_physicals; request != nullptr;
         request = request->next_outst)
        order.push_back(request);
    return order;
}

// The heartbeat's part in the time-outs, for so many seconds.
void beat(u32 seconds)
{
    section_guard guard;
    for (u32 i = 0; i < seconds; i++) {
        one_sec_tick++;
        timeout_tick();
    }
}

std::string serial_output()
{
    return sob_buffer;
}

class CoreTimeouts : public KernelTest {
protected:
    CoreTimeouts()
    {
        calls.clear();
        abort_answer = reset_answer = PAL_OK;
        adapter.ops.AbortTask = record_abort;
        // Set again for each test, since the adapter outlives a test and one of the tests puts its
        // own reset here.
        adapter.ops.ResetDevice = reset_device;
        PALMGR.devices = devices.data();
        // Has to come before place(), which writes through drive_params.
        drive_params = drive_records.data();
        PALMGR.PALRootPtr[0] = &adapter;
        PALMGR.PALRootCount = 1;
        place(DEV_SATA);
        for (physical_request& request : requests)
            aim(request);
    }

    // A failed reset is reported through the device manager's event ring.
    void SetUp() override
    {
        in_kernel([] {
            start_memory_pools();
            pal_event_ring_init();
        });
    }

    // Clears the whole device record, DevState included, so a test that needs a state sets it
    // after this call. Of the drive's parameters it changes only drive_present.
    static void place(device_type type)
    {
        PALDeviceInfo& device = devices[DRIVE];
        device = {};
        device.present = true;
        device.DevType = type;
        device.DevFlags = DEV_FLAG_TARGET;
        device.PathsPresent = 1;
        device.path_count = 1;
        device.Path[0].PALRootPtr = &adapter;
        device.Path[0].handle = HANDLE;
        drive_params[DRIVE].drive_present = true;
    }

    // Wipes the list links too, so the request must not be on the time-out list when this is
    // called.
    static void aim(physical_request& request)
    {
        request = {};
        request.actual_drive = DRIVE;
        request.pal.Handle = HANDLE;
        request.pal.PALRootPtr = &adapter;
        request.retry_count = DRIVE_RETRIES;
        request.cdb[0] = SCSI_READ_10;
        // Bytes 2 to 5 of a READ(10) hold the block address, high byte first: 12 00 00 34 gives
        // the LBA=0x12000034 expected in the log.
        request.cdb[2] = 0x12;
        request.cdb[5] = 0x34;
        request.cdb_length = 10;
    }

    static void arm(physical_request& request, u32 seconds)
    {
        section_guard guard;
        set_timeout_callback(request, seconds, timeout_handler_stage1_abort);
    }

    // The lockup ends the run inside `work`, so what happened up to then is checked afterwards
    // from the globals.
    void expect_lockup(const std::function<void()>& work)
    {
        EXPECT_TRUE(ended_in(kernel().run(work), sim::Outcome::Lockup));
        EXPECT_EQ(current_lockup_code, LU_SMGR_RESET_TARGET_ERROR);
    }
};

TEST_F(CoreTimeouts, KeepsTheListInOrderOfExpiryAndOfArming)
{
    in_kernel([] {
        auto& [a, b, c, d, e, f, g, h] = requests;
        arm(a, 20);
        arm(b, 5);
        arm(c, 20);
        arm(d, 60);
        arm(e, 5);
        arm(f, 10);
        arm(g, TIMEOUT_NEVER);
        arm(h, 60);
        // Equal expiries keep the order of arming: B before E at 5, A before C at 20, D before H
        // at 60. TIMEOUT_NEVER sorts behind them all.
        EXPECT_THAT(listed(), ElementsAre(&b, &e, &f, &a, &c, &d, &h, &g));
        EXPECT_EQ(IoPathVars.outstanding_physicals_tail, &g);

        section_guard guard;
        cancel_timeout_callback(b); // the head
        cancel_timeout_callback(g); // the tail
        cancel_timeout_callback(a);
        cancel_timeout_callback(a); // no longer listed
        EXPECT_THAT(listed(), ElementsAre(&e, &f, &c, &d, &h));
        EXPECT_EQ(IoPathVars.outstanding_physicals_tail, &h);

        // E goes behind D and H, which already expire at 60; H then moves from there to the head
        // with its 1 s.
        reschedule_timeout_callback(e, 60, timeout_handler_stage1_abort);
        set_timeout_callback(h, 1, timeout_handler_stage1_abort); // armed again: on the list once
        EXPECT_THAT(listed(), ElementsAre(&h, &f, &c, &d, &e));
        for (physical_request* request : {&h, &f, &c, &d, &e})
            cancel_timeout_callback(*request);
        EXPECT_THAT(listed(), ElementsAre());
        EXPECT_EQ(IoPathVars.outstanding_physicals_tail, nullptr);
    });
}

TEST_F(CoreTimeouts, ExpiresWhatIsDueOrOverdueButNeverWhatHasNoTimeout)
{
    in_kernel([] {
        auto& [first, second, later, never, _e, _f, _g, _h] = requests;
        arm(first, 5);
        arm(second, 5);
        arm(later, 7);
        arm(never, TIMEOUT_NEVER);
        EXPECT_EQ(first.timeout_value, 0U); // the duration of the caller's own is not overwritten
        beat(4);
        EXPECT_EQ(first.timeout_handler, timeout_handler_stage1_abort);

        // A heartbeat that comes late still expires them, in order.
        section_guard guard;
        // Second 8 is past the three expiries 5, 5 and 7, and a single tick has to handle them
        // all.
        one_sec_tick += 4;
        timeout_tick();
        EXPECT_EQ(first.timeout_handler, timeout_handler_stage2_reset);
        EXPECT_EQ(second.timeout_handler, timeout_handler_stage2_reset);
        EXPECT_EQ(later.timeout_handler, timeout_handler_stage2_reset);
        // The next stage is timed from the late tick, 8 + 3, not from the second at which the
        // request was due.
        EXPECT_EQ(first.timeout_expiry, 11U);
        EXPECT_EQ(first.abort_on_timeout, TIMEOUT_EXPIRED);
        EXPECT_THAT(listed(), ElementsAre(&first, &second, &later, &never));

        one_sec_tick = 2'000'000'000;
        timeout_tick();
        EXPECT_EQ(never.timeout_handler, timeout_handler_stage1_abort);
        EXPECT_EQ(never.timeout_expiry, EXPIRES_NEVER);
        EXPECT_EQ(listed().back(), &never);
    });
}

// A SATA drive is not aborted: it is reset 3 s after its time-out. The reset does not end, so it is sent again twice,
// 9 s apart, then given up; the stage-3 reset is not sent over it. The lockup follows 28 s after the time-out.
TEST_F(CoreTimeouts, EscalatesAHungSataCommandToResetsAndALockup)
{
    expect_lockup([] {
        arm(requests[0], 5);
        pdd[DRIVE].outstanding = 1;
        beat(40);
    });
    EXPECT_EQ(one_sec_tick, 33U);
    std::vector<u32> resets;
    resets.reserve(calls.size());
    for (const task_call& call : calls)
        resets.push_back(call.second);
    // record_reset() answers PAL_OK but never reports the reset as ended. Hence the first reset at
    // 5 + 3, and the resends at 8 + 9 and 17 + 9.
    EXPECT_THAT(resets, ElementsAre(8, 17, 26));
    EXPECT_EQ(calls.front().what, "reset");

    const std::string log = serial_output();
    EXPECT_THAT(log, Not(HasSubstr("ABORT COMMAND")));
    EXPECT_THAT(log, HasSubstr("Timeout PR=0x"));
    EXPECT_THAT(log, HasSubstr(" D003 DevType=1 DevState=0x0 Op=0x28 LBA=0x12000034 cmds=1 retry=2 reset=0: "
                               "RESET DEVICE\n"));
    EXPECT_THAT(log, HasSubstr("D003 p0: reset on timeout or link fault...\n"));
    // Tells only that the adapter accepted the reset. Its end is a separate report, which does not
    // come in this test.
    EXPECT_THAT(log, HasSubstr("D003 p0: reset succeeded\n"));
    EXPECT_THAT(log, Not(HasSubstr("RE-RESET DEVICE")));
    EXPECT_THAT(log, HasSubstr("DevState=0x2 Op=0x28 LBA=0x12000034 cmds=1 retry=2 reset=0: LOCKUP\n"));
    EXPECT_THAT(log, HasSubstr("LOCKUP: function=timeout_handler_stage5_lockup, file=core/timeout, line="));
    EXPECT_THAT(listed(), ElementsAre());
}

// A reset that ends frees the device for the second one; a reset that the adapter refuses with commands outstanding
// is a lockup.
TEST_F(CoreTimeouts, ResetsAgainAtTheThirdStageAndLocksUpWhenAResetFails)
{
    adapter.ops.ResetDevice = [](u8 adapter_number, u64 handle) {
        calls.push_back({"reset", one_sec_tick});
        // Reports the end from within the call, so no reset is pending at the third stage and it
        // may send its own.
        PAL_API_CompleteDeviceTaskMgmt(adapter_number, handle, TM_CLEAR_STATE);
        // The new entry is already in `calls`, so a size of 1 means the first reset.
        return calls.size() == 1 ? PAL_OK : PAL_FAILED;
    };
    expect_lockup([] {
        arm(requests[0], 5);
        pdd[DRIVE].outstanding = 1;
        beat(20);
    });
    EXPECT_EQ(calls.size(), 2U);
    // The command expires at 5, the first reset follows at 8 and the third stage 7 s later. A
    // resend of an unfinished reset would have come at 17 instead.
    EXPECT_EQ(calls[1].second, 15U);
    EXPECT_THAT(serial_output(), HasSubstr("RE-RESET DEVICE\n"));
    EXPECT_THAT(serial_output(), HasSubstr("D003 p0 cmds=1: reset failed, locking up\n"));
    EXPECT_THAT(serial_output(), HasSubstr("LOCKUP: function=reset_drive_tick, file=core/timeout, line="));
}

struct abort_case {
    const char* name;
    device_type type;
    u32 outstanding;
    originator origin;
    u8 retry_count;
    u8 reset_count;
    u8 state;
    bool settling;
    bool aborted;
};

// A SAS disk command is aborted only if it is alone on the drive, has used no retry, has not been
// through a reset, and neither device nor adapter is recovering; each refused SAS row breaks one
// of these. Pass-through is exempt from the retry rule. SATA goes to the resets without an abort.
// An enclosure may have used one retry but not both, and for a controller a second command is no
// obstacle.
const abort_case abort_cases[] = {
    {"SAS, one command, fresh", DEV_SAS, 1, ORIG_HOST_IO, 2, 0, 0, false, true},
    {"SAS, two commands", DEV_SAS, 2, ORIG_HOST_IO, 2, 0, 0, false, false},
    {"SAS, retried once", DEV_SAS, 1, ORIG_HOST_IO, 1, 0, 0, false, false},
    {"SAS pass-through, retried", DEV_SAS, 1, ORIG_PASS_THROUGH, 0, 0, 0, false, true},
    {"SAS, reset before", DEV_SAS, 1, ORIG_HOST_IO, 2, 1, 0, false, false},
    {"SAS, device recovering", DEV_SAS, 1, ORIG_HOST_IO, 2, 0, DEV_STATE_FROZEN, false, false},
    {"SAS, adapter settling", DEV_SAS, 1, ORIG_HOST_IO, 2, 0, 0, true, false},
    {"SATA", DEV_SATA, 1, ORIG_HOST_IO, 2, 0, 0, false, false},
    {"enclosure, retried", DEV_SES, 1, ORIG_HOST_IO, 1, 0, 0, false, true},
    {"enclosure, no retries left", DEV_SES, 1, ORIG_HOST_IO, 0, 0, 0, false, false},
    {"controller, two commands", DEV_CONTROLLER, 2, ORIG_HOST_IO, 2, 0, 0, false, true},
};

TEST_F(CoreTimeouts, AbortsOnlyWhereTheDeviceAndTheRequestAllowIt)
{
    for (const abort_case& c : abort_cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        place(c.type);
        devices[DRIVE].DevState = c.state;
        drive_params[DRIVE].non_disk_device_present = c.type == DEV_CONTROLLER;
        pdd[DRIVE].outstanding = c.outstanding;
        bus_reset_delay_counter[0] = c.settling ? 8 : 0;
        aim(requests[0]);
        requests[0].originator_code = c.origin;
        requests[0].retry_count = c.retry_count;
        requests[0].reset_count = c.reset_count;
        in_kernel([&] {
            one_sec_tick = 100;
            arm(requests[0], 5);
            const std::string text = printed_by([] { beat(5); });
            EXPECT_EQ(text.find(": ABORT COMMAND\n") != std::string::npos, c.aborted);
            // Five beats reach the expiry but not the reset 3 s later, so without an abort the
            // adapter is asked nothing.
            EXPECT_EQ(calls.size(), c.aborted ? 1U : 0U);
            if (c.aborted) {
                EXPECT_EQ(calls[0].second, 105U); // in the heartbeat that expired it
                EXPECT_THAT(text, HasSubstr(": ABORT SUCCEEDED\n"));
            }
            EXPECT_EQ(requests[0].abort_on_timeout, TIMEOUT_EXPIRED);
            section_guard guard;
            // The expired request can be waiting for its next stage. It has to leave the list
            // here, because aim() clears its links in the next round.
            cancel_timeout_callback(requests[0]);
        });
    }
}

TEST_F(CoreTimeouts, ReportsAFailedAbortAndEscalatesAnyway)
{
    place(DEV_SAS);
    abort_answer = PAL_FAILED;
    in_kernel([] {
        pdd[DRIVE].outstanding = 1;
        arm(requests[0], 5);
        // Eight beats cover the abort at 5 and the reset 3 s later, the same delay as where no
        // abort is tried.
        const std::string text = printed_by([] { beat(8); });
        EXPECT_THAT(text, HasSubstr(": ABORT FAILED\n"));
        EXPECT_THAT(text, HasSubstr(": RESET DEVICE\n"));
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_EQ(calls[0].what, "abort");
        EXPECT_EQ(calls[1].what, "reset");
        EXPECT_EQ(calls[1].second, 8U);
    });
}

TEST_F(CoreTimeouts, PostponesRequestsOfAControllerDeviceWhileItsResetIsPending)
{
    place(DEV_CONTROLLER);
    devices[DRIVE].DevState = DEV_STATE_RESET_PENDING;
    in_kernel([] {
        arm(requests[0], 5);
        beat(12);
        // Due at 5, the request still has its first handler at 12, with an expiry just ahead at
        // 13. Waiting for the device's reset uses up no stage.
        EXPECT_EQ(requests[0].timeout_handler, timeout_handler_stage1_abort);
        EXPECT_EQ(requests[0].timeout_expiry, 13U);

        devices[DRIVE].DevState = 0;
        // This is second 13: the device is no longer in reset, so the postponed expiry now takes
        // effect.
        beat(1);
        EXPECT_EQ(requests[0].timeout_handler, timeout_handler_stage2_reset);
    });
}

} // namespace
} // namespace test
