// Holding, testing and resuming the drives of an adapter that has been reset as a whole.
//
// An adapter reset loses every command outstanding on it. The adapter settles for a few seconds, counted down by the
// heartbeat; meanwhile nothing is sent to its drives. Then each end device is sent a TEST UNIT READY, which takes the
// unit attention of the reset, and a drive's queue runs again once its command has ended. Recovery allocates
// nothing: its requests are reserved at start-up. All of it runs inside the firmware-wide section.
#include "core/reset_recovery.h"

#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/internal_command.h"
#include "core/timeout.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "util/bits.h"
#include "wire/scsi.h"

bool bus_reset_occurred;
u8 bus_reset_delay_counter[MAX_DISK_ADAPTERS];
u8 bus_reset_retry_counter;
logical_request* bus_reset_recovery_logical;

namespace {

// Seconds.
constexpr u8 SETTLING_TIME = 8;
constexpr u8 SETTLING_TIME_AFTER_TROUBLE = 60;
// Resets of the ports before the heartbeat only waits.
constexpr u8 PORT_RESET_RETRIES = 2;

// The adapter dump is long and says the same each time.
bool adapter_dumped;

u32 adapter_of(u32 drive)
{
    return pal_device(drive).Path[PAL_API_GetDevicePath(drive)].adapter;
}

bool is_on(u32 drive, u32 adapter)
{
    return adapter_of(drive) == adapter;
}

// Sends the drive's queued requests until one is refused; that one goes back to the front.
void resume(u32 drive)
{
    if (adapter_settling(adapter_of(drive)) || pdd[drive].outstanding != 0)
        return;
    for (u32 sent = 0; sent < PHYSICAL_REQUEST_COUNT && send_next_request(drive); sent++) {
    }
}

void resume_adapter(u32 adapter)
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        if (is_on(drive, adapter))
            resume(drive);
}

// Lost settings are set again when the drive is next configured; the freeze of a drive ends with the reset.
void forget_device_state(u32 drive)
{
    PALDeviceInfo& device = pal_device(drive);
    if (device.DevState & DEV_STATE_OUT_OF_SERVICE)
        return;
    if ((device.DevState & DEV_STATE_FROZEN) && PALMGR.frozen_devices > 0)
        PALMGR.frozen_devices--;
    device.DevState = 0;
}

bool needs_recovery(u32 drive)
{
    return pdd[drive].reset_request != nullptr && (drive_params[drive].drive_present || pdd[drive].queued != 0);
}

void send_recovery_command(u32 drive)
{
    physical_request& request = *pdd[drive].reset_request;
    request.request_type = PHYSICAL_SCSI;
    OS_AtomicDwordIncrement(&bus_reset_recovery_logical->physical_count);
    internal_cmd command{
        .opcode = SCSI_TEST_UNIT_READY,
        .drive = static_cast<u16>(drive),
        .logical = bus_reset_recovery_logical,
        .physical = &request,
    };
    internal_command(command);
}

void dump_adapter_once(u8 adapter)
{
    if (adapter_dumped)
        return;
    adapter_dumped = true;
    PAL_API_DumpAdapterInfo(adapter);
}

// Nothing was reset, so nothing is in progress: the commands that the adapter lost are left to their own time-outs,
// and its drives go on.
void give_up_port_reset(PALRoot& root, u32 outstanding)
{
    UART_Print("WARNING: Adapter %u bus reset failed, cmds=%u\n", root.adapter, outstanding);
    if (root.state == ADAPTER_RESETTING)
        root.state = ADAPTER_RUNNING;
    bus_reset_delay_counter[root.adapter] = 0;
    start_reset_recovery(root.adapter);
}

} // namespace

void adapter_restart_init()
{
    bus_reset_recovery_logical = &alloc_logical_request();
    for (drive_dispatch& drive : pdd) {
        drive.reset_request = &alloc_physical_startup();
        drive.reset_request->reset_count = 0;
    }
}

void handle_adapter_reset(u32 adapter)
{
    if (adapter >= MAX_DISK_ADAPTERS)
        return;
    section_guard guard;
    if (PALRoot* root = pal_root(adapter))
        root->state = ADAPTER_RESETTING;
    bus_reset_occurred = true;
    bus_reset_delay_counter[adapter] = SETTLING_TIME;

    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!is_on(drive, adapter))
            continue;
        forget_device_state(drive);
        if (drive_params[drive].drive_present)
            pdd[drive].reconfigure_cache = true;
    }
    for (physical_request* request = IoPathVars.outstanding_physicals; request != nullptr;
         request = request->next_outst)
        if (request->bus_id == adapter)
            request->bus_resets_occurred++;
}

void bus_reset_tick()
{
    constexpr u8 ADAPTER = 0; // the board has one disk adapter
    u8& settling = bus_reset_delay_counter[ADAPTER];
    if (!bus_reset_occurred || PALMGR.PALRootCount == 0 || settling == 0 || pal_root(ADAPTER) == nullptr)
        return;
    if (--settling != 0)
        return;

    PALRoot& root = *pal_root(ADAPTER);
    const u32 outstanding = IoPathVars.adapter_outstanding[ADAPTER];
    if (outstanding == 0 && root.state == ADAPTER_RUNNING) {
        bus_reset_retry_counter = 0;
        start_reset_recovery(ADAPTER);
    } else if (root.state == ADAPTER_RESETTING) {
        UART_Print("WARNING: Adapter %u bus reset not completed yet, cmds=%u\n", ADAPTER, outstanding);
        settling = SETTLING_TIME_AFTER_TROUBLE;
        dump_adapter_once(ADAPTER);
    } else if (bus_reset_retry_counter > PORT_RESET_RETRIES) {
        UART_Print("WARNING: Adapter %u bus reset failed, cmds=%u\n", ADAPTER, outstanding);
        settling = SETTLING_TIME_AFTER_TROUBLE;
        dump_adapter_once(ADAPTER);
    } else {
        bus_reset_retry_counter++;
        if (root.state == ADAPTER_FAILED)
            return;
        UART_Print("WARNING: Adapter %u bus reset on retry threshold not exceeded\n", ADAPTER);
        if (PAL_API_ResetAllPorts(ADAPTER) != PAL_OK)
            give_up_port_reset(root, outstanding);
    }
}

void start_reset_recovery(u32 adapter)
{
    if (adapter >= MAX_DISK_ADAPTERS)
        return;
    PALRoot* root = pal_root(adapter);
    if (root != nullptr && (root->flags & ADAPTER_RECOVERY_ONLY_RESUMES)) {
        root->flags &= ~ADAPTER_RECOVERY_ONLY_RESUMES;
        bus_reset_occurred = false;
        if (!adapter_settling(adapter))
            resume_adapter(adapter);
        return;
    }

    bus_reset_recovery_logical->request_type = REQ_RESET_RECOVERY;
    bool commands_sent = false;
    u32 to_test = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!is_on(drive, adapter) || !needs_recovery(drive))
            continue;
        if (pal_device(drive).DevFlags & DEV_FLAG_TARGET) {
            // A drive still held by an earlier recovery has its reserved request out already.
            if (!pdd[drive].reset_hold)
                to_test |= bit(drive);
            pdd[drive].reset_hold = true;
            commands_sent = true;
        } else {
            resume(drive);
        }
    }
    // All holds are set before the first command, whose completion may come at once and ask whether all are done.
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!is_on(drive, adapter))
            continue;
        if (has_bit(to_test, drive))
            send_recovery_command(drive);
        else if (!pdd[drive].reset_hold && pdd[drive].reset_request != nullptr)
            pdd[drive].reset_request->reset_count = 0;
    }
    if (!commands_sent)
        check_reset_recovery_complete();
}

void check_reset_recovery_complete()
{
    for (u32 adapter = 0; adapter < PALMGR.PALRootCount && adapter < MAX_DISK_ADAPTERS; adapter++) {
        if (adapter_settling(adapter) || reset_recovery_requests_pending(adapter))
            return;
    }
    bus_reset_occurred = false;
}

bool reset_recovery_requests_pending(u32 adapter)
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        if (is_on(drive, adapter) && pdd[drive].reset_hold)
            return true;
    return false;
}

void restart_device(u32 drive)
{
    if (drive < MAX_DRIVES)
        resume(drive);
}

void restart_adapter(u32 adapter)
{
    resume_adapter(adapter);
}
