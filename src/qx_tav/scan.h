// The bus scan: asks the firmware for its devices and brings the device table up to date. All of it sleeps.
#pragma once

#include "platform/scsi.h"

struct ctlr_info;

// 0, or -1 when another update is running or the firmware gives no list.
int qxsrahci_update_disk_devices(ctlr_info& h, int host_number);

// Scans wait for each other.
void qxtav_scan_start(Scsi_Host* host);
bool qxtav_scan_finished(Scsi_Host* host, u64 elapsed_ticks);
