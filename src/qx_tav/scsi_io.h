// Commands of the SCSI mid-layer on their way to the firmware and back. Nothing here allocates or sleeps.
#pragma once

#include "qx_tav/command.h"

int qxsrahci_scsi_queue_command(scsi_cmnd* command, void (*done)(scsi_cmnd*));

// Under the controller lock. Gives the block back to its pool.
void qxtav_complete_scsi_command(ctlr_info& h, host_command& block);
