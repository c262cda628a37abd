// What the mid-layer tries, in this order, on a command that is overdue. They run in its recovery thread, and sleep.
#pragma once

#include "platform/scsi.h"

// The firmware aborts nothing: this waits half a minute for the command, and then resets its LUN.
int qxtav_eh_abort_handler(scsi_cmnd* command);
// Does nothing, and reports success.
int qxsrahci_eh_device_reset_handler(scsi_cmnd* command);
// SCSI_SUCCESS or -1.
int qxtav_eh_bus_reset_handler(scsi_cmnd* command);
