// The commands of the controller's settings, its NVRAMs and its cache.
#pragma once

#include "resource/logical_request.h"

// FLUSH_CACHE: writes out the write cache and the caches of all drives.
command_result bmic_flush_dirty_cache_buffers(logical_request& request);
