// What start-up has found out about the board.
#pragma once

#include "os/atomic.h"

enum feature_flag : u16 {
    FEATURE_FIRMWARE_DEFINED = 0x0008,
    FEATURE_CACHE_ADAPTER = 0x0010,
    fMorcasEnabled = 0x0020,     // the flash controller may be used
    fTarrockI2CWorking = 0x0040, // the cache adapter's I2C engine works
    FEATURE_SAS_BOARD = 0x0080,
    fWriteCacheSupported = 0x0200, // the server supports a cache module
    FEATURE_WRITE_CACHE_DETECTED = 0x0400,
};

// Set in the section; asked anywhere, also by contexts that run beside start-up.
extern unlocked<u16> sw_raid_feature_flags;

// Set by the host driver's probe, before the firmware starts.
extern bool found_sas_adapter;

// The second stage of start-up has ended. Discovery is still to come.
extern shared_flag startup_complete;

inline bool has_feature(feature_flag feature)
{
    return (sw_raid_feature_flags & feature) != 0;
}

void set_feature(feature_flag feature, bool on = true);
