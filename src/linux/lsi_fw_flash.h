// The character device through which flash and diagnostic tools talk to the SAS adapter.
#pragma once

#include "platform/files.h"
#include "platform/scsi.h"

struct passthru_call;

extern const file_operations qxtav_fw_flash_fops;

// Whether a tool's ioctl is inside the driver: the removal waits for them all before the SCSI host goes.
bool adapter_tool_ioctls_running();
// Once the firmware has stopped, the removal takes over a message that it never answered, before its wait ends; the
// tool's call that sent it, if any, is ended with it here: its memory is freed and it is counted out, and the
// controller's SCSI device that it held is the answer, for the removal to give back outside every lock.
scsi_device* end_adapter_tool_ioctl(const passthru_call* passthru);
