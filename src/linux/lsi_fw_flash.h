// The character device through which flash and diagnostic tools talk to the SAS adapter.
#pragma once

#include "platform/files.h"

extern const file_operations qxtav_fw_flash_fops;
