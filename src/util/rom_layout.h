// The ROM layout table. This platform has no ROM, so it only hands out firmware images that the host supplied.
#pragma once

#include "platform/types.h"

enum rom_layout_id : u32 {
    RLOT_ID_FLASH_PIC_FW = 15,   // for the controller of the flash-backed cache module
    RLOT_ID_VEXCAR_PIC1_FW = 16, // for the controller of a drive carrier
};

constexpr u32 ROM_SIZE_UNKNOWN = 0xFFFFFFFF;

extern u8* RLOT_ADDR_FLASH_PIC_FW;
extern u32 RLOT_SIZE_FLASH_PIC_FW; // the bytes that the host handed over with it
extern u8* RLOT_ADDR_VEXCAR_PIC1_FW;

u32 ROM_layout_initialize();
// Null when there is no such image.
u8* ROM_layout_get_pointer(u32 id);
u8* ROM_layout_get_pointer_for_image(u32 id, u32 image);
u32 ROM_layout_get_size(u32 id);
u32 ROM_layout_get_size_for_image(u32 id, u32 image);
void ROM_layout_dump_table();
