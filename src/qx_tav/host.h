// The controller as a SCSI host, with the character device that stands beside it.
#pragma once

struct ctlr_info;

// Leaves nothing behind when it fails.
bool qxsrahci_register_scsi_host(ctlr_info& h);
// Sleeps until the host's commands have drained. The host's reference stays, for the ioctls that may still hold its
// devices; releasing it gives the host back, when nothing holds them any more.
void unregister_scsi_host(ctlr_info& h);
void release_host(ctlr_info& h);
