// The character device through which flash and diagnostic tools talk to the SAS adapter.
#pragma once

#include "platform/files.h"

extern const file_operations qxtav_fw_flash_fops;

// Whether a tool's ioctl has a message with the firmware. Once the firmware has stopped, the removal gives their
// callers time to come back, and then ends the calls that are left: their memory is freed and the controller's SCSI
// device they hold is given back, before the SCSI host goes.
bool adapter_tool_ioctls_running();
void end_adapter_tool_ioctls();
