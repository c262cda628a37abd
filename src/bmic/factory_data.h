// The records that the factory has written to the NVRAMs.
#pragma once

#include "platform/types.h"

// Takes the serial number, the WWID and the revision from the host's or the cache module's image.
void parse_factory_nvram_data(u32 index, const void* image);

// The hardware revisions of the board and of the cache module, from their factory records; 0 until found.
extern u8 host_i2c_autorev;
extern u8 cache_i2c_autorev;
