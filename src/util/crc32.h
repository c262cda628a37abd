// The CRC-32 of IEEE 802.3, which guards the records that the firmware keeps on drives.
#pragma once

#include "platform/types.h"

u32 crc32(const void* data, size_t length);

// The table is made while compiling, so there is nothing to prepare.
void crc32_init();
// Always 0.
u32 ZMR_crc32(const void* data, size_t length);
