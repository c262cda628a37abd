// Drives whose queues stand still: for want of an adapter slot, through an I/O freeze, or because they have failed.
#include "core/completion.h"
#include "core/dispatch.h"
#include "core/elevator.h"
#include "core/send.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/completion.h"
#include "pal/freeze.h"
#include "pal/manager.h"
#include "pal/task_management.h"
#include "resource/io_path.h"

namespace {

// A drive is on it at most once, so it cannot overflow.
struct slot_wait_ring {
    u8 drives[MAX_DRIVES];
    u32 first;
    u32 length;
    u32 members; // a bit for each drive
};

slot_wait_ring AQF[MAX_DISK_ADAPTERS];

void drop_first(slot_wait_ring& ring)
{
    ring.members &= ~bit(ring.drives[ring.first]);
    ring.first = (ring.first + 1) % MAX_DRIVES;
    ring.length--;
}

physical_request* first_outstanding(u32 drive)
{
    physical_request* request = IoPathVars.outstanding_physicals;
    while (request != nullptr && request->actual_drive != drive)
        request = request->next_outst;
    return request;
}

// A failed adapter gives nothing back.
void complete_for_failed_adapter(u32 drive)
{
    while (physical_request* request = first_outstanding(drive)) {
        request->driver_status = REQUEST_FAILED;
        request->iop_error = IOP_ADAPTER_ERROR;
        PAL_HISR(*request);
    }
}

} // namespace

bool AQF_waiting(u32 adapter)
{
    return AQF[adapter].length != 0;
}

void queue_AQF_waiting_drive(u32 adapter, u32 drive)
{
    slot_wait_ring& ring = AQF[adapter];
    if (has_bit(ring.members, drive))
        return;
    ring.members |= bit(drive);
    ring.drives[(ring.first + ring.length++) % MAX_DRIVES] = drive;
}

void dequeue_AQF_waiting_drive(u32 adapter, u32 completed_drive)
{
    slot_wait_ring& ring = AQF[adapter];
    const u32 oldest = ring.drives[ring.first];
    const bool served = pdd[oldest].queued == 0 || send_next_request(oldest);
    // A request that completed at once has been here meanwhile, and may have served the same drive.
    if (served && ring.length != 0 && ring.drives[ring.first] == oldest)
        drop_first(ring);

    // It has given its slot away, and no completion of its own will come to restart it.
    const drive_dispatch& completed = pdd[completed_drive];
    if (completed_drive != oldest && completed.queued != 0 && completed.outstanding == 0)
        queue_AQF_waiting_drive(adapter, completed_drive);
}

void check_device_iofreeze_timeout(u32 drive)
{
    PALDeviceInfo& device = pal_device(drive);
    if (!device.present || (device.DevState & (DEV_STATE_FROZEN | DEV_STATE_GONE)) != DEV_STATE_FROZEN)
        return;
    if (device.freeze_timer != 0 && --device.freeze_timer != 0)
        return;
    if ((device.extDevState & DEV_FROZEN_BY_PARENT) != 0)
        return;

    // The freeze after a reset always ends this way, and is not worth a line.
    if ((device.extDevState & (DEV_FROZEN_BY_LINK | DEV_FROZEN_BY_BACKEND)) != 0)
        UART_Print("IO_FREEZE timeout on D%03u DevType=%u DevState=0x%X extDevState=0x%08X flags=0x%02X "
                   "addFlags=0x%08X\n",
                   drive, device.DevType, u8{device.DevState}, device.extDevState, PALMGR.flags, PALMGR.addFlags);
    device.extDevState &= ~DEV_FROZEN_BY_RESET;
    PAL_API_DeviceForceIoUnfreeze(device.active().adapter, device.active().handle);
}

void fail_outstanding_drive_requests(u32 drive)
{
    section_guard guard;
    while (physical_request* request = elevator_dequeue(drive)) {
        mark_failed_by_firmware(*request);
        physical_request_complete(*request);
    }
    if (pdd[drive].outstanding == 0)
        return;

    const PALDeviceInfo& device = pal_device(drive);
    const PALRoot* adapter = device.active().PALRootPtr;
    if (adapter != nullptr && adapter->state == ADAPTER_FAILED)
        return complete_for_failed_adapter(drive);

    // The reset makes the back-end give the requests back.
    if ((device.DevState & DEV_STATE_RESET_PENDING) == 0 && PAL_API_ResetDevice(drive, ACTIVE_PATH) != PAL_OK) {
        UART_Print("FAILED: fail_outstanding_drive_requests D%03u p%u PAL_API ResetDev failure\n", drive,
                   device.active_path);
        LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
    }
}

void take_out_of_service(u32 drive)
{
    section_guard guard;
    pal_device(drive).DevState |= DEV_STATE_OUT_OF_SERVICE;
    fail_outstanding_drive_requests(drive);
}
