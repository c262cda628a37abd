// The controller's state as text: the driver's proc file, the SCSI host's proc entry, and the sysfs attributes.
// What is written to the driver's file switches logging, or goes to the debug console.
#pragma once

#include "platform/scsi.h"

struct ctlr_info;

// The controller works without the file when it cannot be made.
void qxtav_procinit(ctlr_info& h);
void qxtav_cleanup_procfs();

int qxtav_proc_info(Scsi_Host* host, char* buffer, char** start, u32 offset, int length, bool is_write);

extern const sysfs_attribute<Scsi_Host> qxtav_shost_attrs[];
extern const sysfs_attribute<scsi_device> qxtav_sdev_attrs[];
