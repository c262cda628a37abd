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

bool abort_by_reset(ctlr_info& h, const scsi_cmnd& command, const ciss_lun_address& lun, const char* name)
{
    QxDebugPrint(0, "%s: Abort on %s. Command has not completed after delay of %d seconds. Sending Reset.\n", ABORT,
                 name, SECONDS_BEFORE_RESET);
    if (!send_lun_reset(h, lun, RESET_ONE_LUN)) {
        QxDebugPrint(0, "%s: Abort on %s. Request FAILED.\n", ABORT, name);
        return false;
    }
    QxDebugPrint(0, "%s: Abort on %s. Wait for device to recover.\n", ABORT, name);
    if (!wait_until_ready(h)) {
        QxDebugPrint(0, "%s: Abort on %s. FAILED. Device not ready.\n", ABORT, name);
        return false;
    }
    if (is_outstanding(h, command)) {
        QxDebugPrint(0, "%s: Abort on %s. WAITING for aborted command to complete.\n", ABORT, name);
        const u32 seconds = wait_for_return(h, command, SECONDS_AFTER_RESET);
        if (seconds == 0) {
            QxDebugPrint(0, "%s: Abort on %s. FAILED. Aborted command has not completed after %d seconds.\n", ABORT,
                         name, SECONDS_AFTER_RESET);
            return false;
        }
        QxDebugPrint(0, "%s: Abort on %s. Aborted command completed after %d seconds.\n", ABORT, name, seconds);
    }
    QxDebugPrint(0, "%s: Abort on %s. ABORT COMPLETE.\n", ABORT, name);
    return true;
}

bool abort_command(ctlr_info& h, const scsi_cmnd& command, const device_entry& entry)
{
    char name[48];
    vmk_Snprintf(name, sizeof(name), "C%d:B%d:T%d:L%d", h.ctlr, entry.location.bus, entry.location.target,
                 entry.location.lun);
    QxDebugPrint(0, "%s: Abort request on %s\n", ABORT, name);
    if (!is_outstanding(h, command)) {
        QxDebugPrint(0, "%s: Abort request on %s FAILED. (Abort not needed,Command already returned)\n", ABORT, name);
        return false;
    }
    QxDebugPrint(0, "%s: Abort via reset on %s. Delaying request up to %d seconds.\n", ABORT, name,
                 SECONDS_BEFORE_RESET);
    if (wait_for_return(h, command, SECONDS_BEFORE_RESET) != 0) {
        QxDebugPrint(0, "%s: Abort on %s. Command completed before abort was sent.\n", ABORT, name);
        return false;
    }
    return abort_by_reset(h, command, entry.scsi3addr, name);
}

int refuse_abort(const char* missing)
{
    QxDebugPrint(0, "%s: %s pointer is null.\n", ABORT, missing);
    return SCSI_FAILED;
}

} // namespace

int qxtav_eh_abort_handler(scsi_cmnd* command)
{
    if (!command)
        return refuse_abort("Scsi command");
    if (!command->device)
        return refuse_abort("Scsidev");
    if (!command->device->host)
        return refuse_abort("shost");
    ctlr_info* h = controller_of(*command->device->host);
    if (!h)
        return refuse_abort("Controller");
    const std::optional<device_entry> entry = entry_of(*command->device);
    if (!entry)
        return refuse_abort("Device");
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
