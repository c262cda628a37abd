// The register windows of the cache adapter's ASIC.
#pragma once

#include "platform/types.h"

enum tarrock_window : u32 {
    TARROCK_TOP = 0, // with the GPIO pins
    TARROCK_I2C = 1,
    TARROCK_MEMORY_CONTROLLER = 2,
    TARROCK_DMA = 3,
    TARROCK_FLASH = 4,
    TARROCK_PACKET_CONVERTER = 6, // with the host interrupt registers
    TARROCK_PCIE = 7,
    TARROCK_WINDOW_COUNT = 8,
};

// All null without a cache adapter.
extern u8* tarrock_reg[TARROCK_WINDOW_COUNT];

// Whether the windows are mapped. The firmware does not drive a cache adapter yet, so they never are.
bool init_tarrock_regs();
