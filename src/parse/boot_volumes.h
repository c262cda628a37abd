// What the NVRAMs know about the host: the volumes it boots from, and the board's factory data.
#pragma once

#include "platform/types.h"

constexpr u16 NO_BOOT_VOLUME = 0xFFFF;

struct boot_volumes {
    u16 primary = NO_BOOT_VOLUME;
    u16 secondary = NO_BOOT_VOLUME;
};

boot_volumes find_internal_boot_vols();

// Reads and parses the host NVRAM, the first time it is called.
void read_host_i2c();
