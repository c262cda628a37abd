// Changes of the cache's configuration around the host's commands and at start-up, and the log of the cache memory's
// ECC errors, kept in the cache module's NVRAM and copied into the configuration metadata.
#pragma once

#include "platform/types.h"

// The kind of error that log_parity_error counts as a read error; any other counts as a write error.
constexpr u8 ECC_LOG_READ_ERROR = 0x80;

// Copies the NVRAM's counters and error log into the metadata, and the metadata's configuration signature into the
// NVRAM's image.
void copy_cache_nvram_to_ris();
// Drains and empties the cache for a change of the configuration: true when it has stopped, and then it stays off
// until config_reenable_cache.
bool config_stop_cache_activity();
void config_reenable_cache();
void config_disable_cache_temporarily();
// At start-up: fits the configured sizes to the memory found.
void cache_auto_reconfigure();
// Settings and error log afresh, for a new cache configuration.
void reset_cache_config();
