// The recovery from an adapter reset: the drives are held while the adapter settles, tested, and resumed.
#include "bkgnd/drive_health.h"
#include "core/completion.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/heartbeat.h"
#include "core/reset_recovery.h"
#include "core/timeout.h"
#include "log/lockup.h"
#include "os/section.h"
#include "os/task.h"
#include "pal/manager.h"
#include "pal/root.h"
#include "resource/io_path.h"
#include "tests/support/inside/printed.h"
#include "tests/support/kernel_fixture.h"

#include <gmock/gmock.h>

#include <array>
#include <vector>

namespace test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The reset recovery runs here against a fake adapter: reads queued for a drive go through
// restart_device to accept, which notes them in sent, and a command ends when a test takes it off
// the counts itself. The fixture points the firmware's device and drive tables at arrays of this
// file and places four drives on adapter 0. A test then typically calls handle_adapter_reset, sets
// the settling count or the adapter's state to the moment it wants, and starts a drive, the
// recovery or a heartbeat tick. What went out, and in which order, is read back from sent.
constexpr u32 DISK = 1;
constexpr u32 OTHER_DISK = 2;
// Placed like the others, then stripped of its target flag by the constructor, so the recovery
// resumes it without a test.
constexpr u32 NOT_A_TARGET = 5;
constexpr u32 RETIRED = 6;

// The adapter takes what it is sent and keeps it; a test ends each command itself.
std::vector<physical_request*> sent;
// Slots are not given back when a command ends; a test that has used them up sets the count anew.
u32 free_slots = 100;
u32 port_reset_answer = PAL_OK;
u32 port_resets = 0;
char slot;

// Null is the refusal, after which the request goes back to its drive's queue. Every grant gives
// the same address, since the fake adapter keeps nothing in a slot.
void* take_slot(void*)
{
    if (free_slots == 0)
        return nullptr;
    free_slots--;
    return &slot;
}

// Notes the firmware's own request and not the PALPhyReq around it, so that tests can compare sent
// with queued and reserved by address.
u32 accept(PALRoot&, PALPhyReq& request)
{
    sent.push_back(request.UserCmdPtr);
    return PAL_OK;
}

u32 reset_ports(u8)
{
    port_resets++;
    return port_reset_answer;
}

std::array<PALDeviceInfo, MAX_DRIVES> devices;
std::array<drive_parameters, MAX_DRIVES> drive_records;
PALRoot adapter;
logical_request host_io;
logical_request recovery;
std::array<physical_request, MAX_DRIVES> reserved;
std::array<physical_request, 6> queued;

std::vector<u32> drives_sent_to()
{
    std::vector<u32> drives;
    drives.reserve(sent.size());
    for (const physical_request* request : sent)
        drives.push_back(request->actual_drive);
    return drives;
}

// What the adapter is said to have lost.
void forget_outstanding()
{
    // Undoes by hand what sending counted. Every entry of sent must still be outstanding, or the
    // counts are taken down twice.
    for (physical_request* request : sent) {
        request->outstanding = 0;
        pdd[request->actual_drive].outstanding--;
        IoPathVars.adapter_outstanding[0]--;
        cancel_timeout_callback(*request);
    }
    sent.clear();
}

class CoreResetRecovery : public KernelTest {
protected:
    // The fixture is built anew for each test, but the state of the fakes is at file scope, so it
    // is set back here.
    CoreResetRecovery()
    {
        sent.clear();
        free_slots = 100;
        port_reset_answer = PAL_OK;
        port_resets = 0;
        adapter.ops.AllocRequest = take_slot;
        adapter.ops.SendRequest = accept;
        adapter.ops.ResetAllPorts = reset_ports;
        adapter.kind = BACKEND_MPI;
        PALMGR.devices = devices.data();
        // place writes through drive_params, so the table has to be set before the loop below.
        drive_params = drive_records.data();
        PALMGR.PALRootPtr[0] = &adapter;
        PALMGR.PALRootCount = 1;
        bus_reset_recovery_logical = &recovery;
        for (u32 drive : {DISK, OTHER_DISK, NOT_A_TARGET, RETIRED})
            place(drive);
        // Has to follow place, which marks each drive as a target.
        devices[NOT_A_TARGET].DevFlags = 0;
    }

    static void place(u32 drive)
    {
        PALDeviceInfo& device = devices[drive];
        device.present = true;
        device.DevType = DEV_SAS;
        device.DevFlags = DEV_FLAG_TARGET;
        device.PathsPresent = 1;
        device.path_count = 1;
        device.Path[0].PALRootPtr = &adapter;
        device.Path[0].handle = 0x100 + drive;
        drive_params[drive].drive_present = true;
        // The recovery sends its test of the drive in this request.
        pdd[drive].reset_request = &reserved[drive];
    }

    // Reads of blocks 10, 20, ... queued in that order for the drive.
    static void queue_reads(u32 drive, std::initializer_list<u32> which)
    {
        // This only queues; a later restart sends. Some callers are already in a section, so this
        // one nests.
        section_guard guard;
        for (u32 index : which) {
            physical_request& request = queued[index];
            // The request is wiped and used again, so an index must not be queued while its
            // earlier use is still queued or outstanding.
            request = {};
            request.logical = &host_io;
            request.actual_drive = drive;
            // Index 0 reads block 10, index 2 block 30.
            request.block = 10 * (index + 1);
            request.cdb[0] = SCSI_READ_10;
            request.cdb[8] = 1;
            request.cdb_length = 10;
            request.retry_count = DRIVE_RETRIES;
            elevator_queue(request, false);
        }
    }
};

TEST_F(CoreResetRecovery, HoldsTheAdaptersDrivesAndCountsTheResetOnWhatIsOutstanding)
{
    in_kernel([] {
        section_guard guard;
        queue_reads(DISK, {0});
        // Sent before the reset, so that the reset finds a command outstanding to count itself on.
        restart_device(DISK);
        ASSERT_THAT(drives_sent_to(), ElementsAre(DISK));
        devices[DISK].DevState = DEV_STATE_RESET_PENDING | DEV_STATE_TIMEOUT_RECOVERY;
        devices[RETIRED].DevState = DEV_STATE_OUT_OF_SERVICE | DEV_STATE_GONE;
        // The frozen state and the count of frozen devices belong together; the reset clears both.
        devices[OTHER_DISK].DevState = DEV_STATE_FROZEN;
        PALMGR.frozen_devices = 1;
        // The device is still thawed by the reset, but with no drive present its cache is not
        // marked to be set up again.
        drive_params[OTHER_DISK].drive_present = false;
        physical_request other_adapter{};
        // It has a time-out running as well, but belongs to adapter 1, so the reset of adapter 0
        // must pass over it.
        other_adapter.bus_id = 1;
        set_timeout_callback(other_adapter, 20, timeout_handler_stage1_abort);

        handle_adapter_reset(0);
        EXPECT_TRUE(bus_reset_occurred);
        EXPECT_EQ(bus_reset_delay_counter[0], 8);
        EXPECT_EQ(adapter.state, ADAPTER_RESETTING);
        EXPECT_EQ(devices[DISK].DevState, 0);
        EXPECT_EQ(devices[OTHER_DISK].DevState, 0);
        EXPECT_EQ(PALMGR.frozen_devices, 0U);
        EXPECT_EQ(devices[RETIRED].DevState, DEV_STATE_OUT_OF_SERVICE | DEV_STATE_GONE);
        EXPECT_TRUE(pdd[DISK].reconfigure_cache);
        EXPECT_FALSE(pdd[OTHER_DISK].reconfigure_cache);
        EXPECT_EQ(queued[0].bus_resets_occurred, 1);
        EXPECT_EQ(other_adapter.bus_resets_occurred, 0);
        // The request lives on this stack, so its time-out must not outlast the block.
        cancel_timeout_callback(other_adapter);
    });
}

TEST_F(CoreResetRecovery, SendsNothingWhileTheAdapterSettlesOrTheDriveIsBusy)
{
    in_kernel([] {
        queue_reads(DISK, {2, 0, 1});
        handle_adapter_reset(0);
        section_guard guard;
        restart_device(DISK);
        restart_adapter(0);
        EXPECT_THAT(sent, IsEmpty());

        // The adapter's state stays as the reset left it; the end of the settling count is enough
        // to let the drive go on.
        bus_reset_delay_counter[0] = 0;
        // Set by hand, with no command behind it: a single outstanding command keeps the restart
        // from sending.
        pdd[DISK].outstanding = 1;
        restart_device(DISK);
        EXPECT_THAT(sent, IsEmpty());

        pdd[DISK].outstanding = 0;
        restart_device(DISK);
        // Blocks 30, 10 and 20 arrived in that order. The sweep starts at 30; 10 and 20 lie behind
        // it and are sorted into the next one.
        ASSERT_EQ(sent.size(), 3U);
        EXPECT_EQ(sent[0], &queued[2]); // the first arrival begins the elevator's sweep
        EXPECT_EQ(sent[1], &queued[0]);
        EXPECT_EQ(sent[2], &queued[1]);
        EXPECT_EQ(pdd[DISK].queued, 0U);
    });
}

TEST_F(CoreResetRecovery, PutsARefusedRequestBackInFrontOfThoseQueuedAfterIt)
{
    in_kernel([] {
        queue_reads(DISK, {0, 1});
        // The first read takes the only slot; the second is refused and stays queued.
        free_slots = 1;
        section_guard guard;
        restart_device(DISK);
        EXPECT_THAT(sent, ElementsAre(&queued[0]));
        EXPECT_EQ(pdd[DISK].queued, 1U);

        queue_reads(DISK, {2});
        // The drive has to be idle before a restart sends anything. This also empties sent, so the
        // last check sees the second restart alone.
        forget_outstanding();
        free_slots = 100;
        restart_device(DISK);
        EXPECT_THAT(sent, ElementsAre(&queued[1], &queued[2]));
    });
}

TEST_F(CoreResetRecovery, TestsEachEndDeviceAndResumesTheOthersAtOnce)
{
    in_kernel([] {
        queue_reads(NOT_A_TARGET, {0});
        queue_reads(DISK, {1});
        handle_adapter_reset(0);
        // The reset left the adapter resetting and settling; both are ended by hand so that the
        // recovery can start at once.
        adapter.state = ADAPTER_RUNNING;
        bus_reset_delay_counter[0] = 0;
        // A value other than zero shows that the recovery clears the count even for a drive it
        // does not test.
        reserved[NOT_A_TARGET].reset_count = 3;

        section_guard guard;
        start_reset_recovery(0);
        // Drives 1 and 2 get a TEST UNIT READY through their own reserved request; drive 5 goes on.
        ASSERT_THAT(drives_sent_to(), ElementsAre(NOT_A_TARGET, DISK, OTHER_DISK, RETIRED));
        // The drive that needs no test goes first, with its read; the tests of 1, 2 and 6 follow.
        // Drive 6 is marked out of service in the first test alone, so here it is tested too.
        EXPECT_EQ(sent[0], &queued[0]);
        for (u32 i = 1; i < 4; i++) {
            EXPECT_EQ(sent[i], &reserved[sent[i]->actual_drive]);
            EXPECT_EQ(sent[i]->cdb[0], SCSI_TEST_UNIT_READY);
            EXPECT_EQ(sent[i]->logical, &recovery);
        }
        // One for each test sent; the recovery ends with the last of them.
        EXPECT_EQ(recovery.physical_count, 3U);
        EXPECT_EQ(recovery.request_type, REQ_RESET_RECOVERY);
        EXPECT_TRUE(pdd[DISK].reset_hold);
        EXPECT_FALSE(pdd[NOT_A_TARGET].reset_hold);
        EXPECT_EQ(reserved[NOT_A_TARGET].reset_count, 0);
        EXPECT_EQ(pdd[DISK].queued, 1U); // held behind its test

        // Each ending lets its own drive go on; the last ends the recovery.
        for (u32 i = 1; i < 4; i++) {
            // This refers to the request and not to the element of sent, because sent grows during
            // the loop when DISK's read goes out.
            physical_request& test = *sent[i];
            EXPECT_TRUE(bus_reset_occurred);
            test.iop_error = IOP_OK;
            // The completion restarts the drive, and a restart sends nothing while a command is
            // outstanding, so the counts come down first.
            pdd[test.actual_drive].outstanding--;
            IoPathVars.adapter_outstanding[0]--;
            test.outstanding = 0;
            cancel_timeout_callback(test);
            reset_recovery_request_complete(test);
        }
        EXPECT_FALSE(bus_reset_occurred);
        EXPECT_EQ(sent.back(), &queued[1]);
        EXPECT_EQ(pdd[DISK].queued, 0U);
    });
}

TEST_F(CoreResetRecovery, OnlyResumesWhenTheAdapterSaysSo)
{
    in_kernel([] {
        queue_reads(DISK, {0});
        handle_adapter_reset(0);
        adapter.flags |= ADAPTER_RECOVERY_ONLY_RESUMES;
        section_guard guard;
        // The recovery is over at once, yet the read stays queued because the settling count still
        // holds the drive.
        start_reset_recovery(0); // still settling
        EXPECT_FALSE(bus_reset_occurred);
        EXPECT_THAT(sent, IsEmpty());

        // A start uses the flag up, so it is set again for the second one.
        adapter.flags |= ADAPTER_RECOVERY_ONLY_RESUMES;
        bus_reset_delay_counter[0] = 0;
        start_reset_recovery(0);
        EXPECT_THAT(sent, ElementsAre(&queued[0]));
        EXPECT_EQ(adapter.flags & ADAPTER_RECOVERY_ONLY_RESUMES, 0U);
    });
}

// The heartbeat's part: 8 s of settling; then the recovery, or a wait while the reset has not ended, or another reset
// of the ports while commands are outstanding.
TEST_F(CoreResetRecovery, TheHeartbeatCountsTheSettlingDownAndDecidesWhatFollows)
{
    in_kernel([] {
        section_guard guard;
        queue_reads(DISK, {0});
        restart_device(DISK);
        handle_adapter_reset(0);
        // Seven ticks take the count from 8 to 1. The eighth finds the adapter still resetting and
        // sets a new wait of 60.
        for (u32 second = 1; second < 8; second++)
            bus_reset_tick();
        EXPECT_EQ(bus_reset_delay_counter[0], 1);

        std::string text = printed_by(bus_reset_tick);
        EXPECT_EQ(text, "WARNING: Adapter 0 bus reset not completed yet, cmds=1\n");
        EXPECT_EQ(bus_reset_delay_counter[0], 60);

        // Through now, but with the lost command still counted: the ports are reset again.
        adapter.state = ADAPTER_RUNNING;
        // A count of 1 makes the next tick the one that decides.
        bus_reset_delay_counter[0] = 1;
        text = printed_by(bus_reset_tick);
        EXPECT_THAT(text, HasSubstr("WARNING: Adapter 0 bus reset on retry threshold not exceeded\n"));
        EXPECT_EQ(port_resets, 1U);
        EXPECT_EQ(bus_reset_retry_counter, 1);
        EXPECT_EQ(bus_reset_delay_counter[0], 8);

        // With nothing outstanding any more, the next decision is the recovery instead of another
        // port reset.
        forget_outstanding();
        adapter.state = ADAPTER_RUNNING;
        bus_reset_delay_counter[0] = 1;
        bus_reset_tick();
        EXPECT_EQ(bus_reset_retry_counter, 0);
        // Drive 5 is missing because it gets no test and has nothing queued.
        EXPECT_THAT(drives_sent_to(), ElementsAre(DISK, OTHER_DISK, RETIRED));
        EXPECT_EQ(sent[0]->cdb[0], SCSI_TEST_UNIT_READY);
    });
}

// A port reset that the adapter refuses changes nothing at the adapter; the drives go on, and the commands it lost
// are left to their own time-outs.
TEST_F(CoreResetRecovery, APortResetThatIsRefusedEndsTheRecoveryWithoutALockup)
{
    port_reset_answer = PAL_FAILED;
    in_kernel([] {
        section_guard guard;
        queue_reads(DISK, {0});
        restart_device(DISK);
        handle_adapter_reset(0);
        adapter.state = ADAPTER_RUNNING;
        bus_reset_delay_counter[0] = 1;
        const std::string text = printed_by(bus_reset_tick);
        EXPECT_THAT(text, HasSubstr("WARNING: Adapter 0 bus reset failed, cmds=1\n"));
        EXPECT_EQ(port_resets, 1U);
        EXPECT_EQ(adapter.state, ADAPTER_RUNNING);
        EXPECT_EQ(bus_reset_delay_counter[0], 0);
        // The first entry is the read sent before the reset. It is still counted as outstanding,
        // but does not keep DISK's test from going out.
        EXPECT_THAT(drives_sent_to(), ElementsAre(DISK, DISK, OTHER_DISK, RETIRED));
        EXPECT_EQ(sent[1]->cdb[0], SCSI_TEST_UNIT_READY);
    });
    EXPECT_EQ(current_lockup_code, 0U);
}

// It also counts down the wait after a hot plug, at whose end the background task collects the monitor data.
TEST_F(CoreResetRecovery, TheHeartbeatCountsSecondsUntilTheTasksStop)
{
    in_kernel([] {
        // Each call makes the pass of one second: 2 becomes 1, then 0, and reaching 0 raises the
        // flag.
        mon_perf_after_hotplug_delayed = 2;
        heartbeat_task(nullptr);
        EXPECT_FALSE(mon_perf_after_hotplug);
        heartbeat_task(nullptr);
        EXPECT_TRUE(mon_perf_after_hotplug);
        EXPECT_EQ(mon_perf_after_hotplug_delayed, 0);
        EXPECT_EQ(one_sec_tick, 2U);
        threads_should_stop = true;
        heartbeat_task(nullptr);
        EXPECT_EQ(one_sec_tick, 2U);
        // The flag is global and would otherwise stay set after this test.
        threads_should_stop = false;
    });
}

} // namespace
} // namespace test
