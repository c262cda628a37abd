// Abort and reset for the mid-layer. The controller lock is never held over a sleep.
#include "qx_tav/error_handlers.h"

#include "platform/time.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/device_table.h"
#include "qx_tav/own_commands.h"

namespace {

constexpr u32 SECONDS_BEFORE_RESET = 30;
constexpr u32 SECONDS_AFTER_RESET = 3;
constexpr u32 READY_TRIES = 20;
constexpr u32 LONG_READY_DELAY = 30; // seconds; the delay doubles until it is at least this
constexpr char ABORT[] = "qxtav_eh_abort_handler";

void sleep_seconds(u32 seconds)
{
    msleep(seconds * 1000);
}

bool is_outstanding(ctlr_info& h, const scsi_cmnd& command)
{
    spin_guard guard(h.lock);
    for (u32 slot = 0; slot < h.cmd_pool.size; slot++) {
        if (is_busy(h.cmd_pool, slot) && h.cmd_pool.commands[slot].scsi_cmd == &command)
            return true;
    }
    return false;
}

// After how many seconds the command came back; 0 when it has not within the limit.
u32 wait_for_return(ctlr_info& h, const scsi_cmnd& command, u32 limit)
{
    for (u32 seconds = 1; seconds <= limit; seconds++) {
        sleep_seconds(1);
        if (!is_outstanding(h, command))
            return seconds;
    }
    return 0;
}

bool wait_until_ready(ctlr_info& h)
{
    for (u32 tries = 0, delay = 1; tries < READY_TRIES; tries++) {
        sleep_seconds(delay);
        if (send_test_unit_ready(h)) {
            printk("qxtav: Device has been successfully reset.\n");
            return true;
        }
        if (delay < LONG_READY_DELAY)
            delay *= 2;
    }
    printk("qxtav: Device failed to become ready.\n");
    return false;
}

// Where an abort is aimed, for its lines: "C%d:B%d:T%d:L%d".
struct abort_target {
    u32 ctlr, bus, target, lun;
};

bool abort_by_reset(ctlr_info& h, const scsi_cmnd& command, const ciss_lun_address& lun, const abort_target& t)
{
    QxDebugPrint(0,
                 "%s: Abort on C%d:B%d:T%d:L%d. Command has not completed after delay of %d seconds. Sending Reset.\n",
                 ABORT, t.ctlr, t.bus, t.target, t.lun, SECONDS_BEFORE_RESET);
    if (!send_lun_reset(h, lun, RESET_ONE_LUN)) {
        QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Request FAILED.\n", ABORT, t.ctlr, t.bus, t.target, t.lun);
        return false;
    }
    QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Wait for device to recover.\n", ABORT, t.ctlr, t.bus, t.target,
                 t.lun);
    if (!wait_until_ready(h)) {
        QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. FAILED. Device not ready.\n", ABORT, t.ctlr, t.bus, t.target,
                     t.lun);
        return false;
    }
    if (is_outstanding(h, command)) {
        QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. WAITING for aborted command to complete.\n", ABORT, t.ctlr,
                     t.bus, t.target, t.lun);
        const u32 seconds = wait_for_return(h, command, SECONDS_AFTER_RESET);
        if (seconds == 0) {
            QxDebugPrint(0,
                         "%s: Abort on C%d:B%d:T%d:L%d. FAILED. Aborted command has not completed after %d seconds.\n",
                         ABORT, t.ctlr, t.bus, t.target, t.lun, SECONDS_AFTER_RESET);
            return false;
        }
        QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Aborted command completed after %d seconds.\n", ABORT, t.ctlr,
                     t.bus, t.target, t.lun, seconds);
    }
    QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. ABORT COMPLETE.\n", ABORT, t.ctlr, t.bus, t.target, t.lun);
    return true;
}

bool abort_command(ctlr_info& h, const scsi_cmnd& command, const device_entry& entry)
{
    const abort_target t{h.ctlr, entry.location.bus, entry.location.target, entry.location.lun};
    QxDebugPrint(0, "%s: Abort request on C%d:B%d:T%d:L%d\n", ABORT, t.ctlr, t.bus, t.target, t.lun);
    if (!is_outstanding(h, command)) {
        QxDebugPrint(0, "%s: Abort request on C%d:B%d:T%d:L%d FAILED. (Abort not needed,Command already returned)\n",
                     ABORT, t.ctlr, t.bus, t.target, t.lun);
        return false;
    }
    QxDebugPrint(0, "%s: Abort via reset on C%d:B%d:T%d:L%d. Delaying request up to %d seconds.\n", ABORT, t.ctlr,
                 t.bus, t.target, t.lun, SECONDS_BEFORE_RESET);
    if (wait_for_return(h, command, SECONDS_BEFORE_RESET) != 0) {
        QxDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Command completed before abort was sent.\n", ABORT, t.ctlr,
                     t.bus, t.target, t.lun);
        return false;
    }
    return abort_by_reset(h, command, entry.scsi3addr, t);
}

} // namespace

int qxtav_eh_abort_handler(scsi_cmnd* command)
{
    if (!command) {
        QxDebugPrint(0, "%s: Scsi command pointer is null.\n", ABORT);
        return SCSI_FAILED;
    }
    if (!command->device) {
        QxDebugPrint(0, "%s: Scsidev pointer is null.\n", ABORT);
        return SCSI_FAILED;
    }
    if (!command->device->host) {
        QxDebugPrint(0, "%s: shost pointer is null.\n", ABORT);
        return SCSI_FAILED;
    }
    ctlr_info* h = controller_of(*command->device->host);
    if (!h) {
        QxDebugPrint(0, "%s: Controller pointer is null.\n", ABORT);
        return SCSI_FAILED;
    }
    const std::optional<device_entry> entry = entry_of(*command->device);
    if (!entry) {
        QxDebugPrint(0, "%s: Device pointer is null.\n", ABORT);
        return SCSI_FAILED;
    }
    return command->host_scribble && abort_command(*h, *command, *entry) ? SCSI_SUCCESS : SCSI_FAILED;
}

int qxsrahci_eh_device_reset_handler(scsi_cmnd*)
{
    return SCSI_SUCCESS;
}

int qxtav_eh_bus_reset_handler(scsi_cmnd* command)
{
    ctlr_info* h = controller_of(*command->device->host);
    if (!h)
        return -1;
    const std::optional<device_entry> entry = entry_of(*command->device);
    if (!entry)
        return -1;
    const bool was_reset = send_lun_reset(*h, entry->scsi3addr, RESET_ALL_LUNS);
    return wait_until_ready(*h) && was_reset ? SCSI_SUCCESS : -1;
}
