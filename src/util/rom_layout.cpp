// The ROM layout table of a platform without a ROM.
#include "util/rom_layout.h"

#include "log/log.h"

u8* RLOT_ADDR_FLASH_PIC_FW;
u32 RLOT_SIZE_FLASH_PIC_FW;
u8* RLOT_ADDR_VEXCAR_PIC1_FW;

u32 ROM_layout_initialize()
{
    return 0;
}

u8* ROM_layout_get_pointer(u32 id)
{
    switch (id) {
    case RLOT_ID_FLASH_PIC_FW:
        return RLOT_ADDR_FLASH_PIC_FW;
    case RLOT_ID_VEXCAR_PIC1_FW:
        return RLOT_ADDR_VEXCAR_PIC1_FW;
    default:
        return nullptr;
    }
}

u8* ROM_layout_get_pointer_for_image(u32 /*id*/, u32 /*image*/)
{
    return nullptr;
}

u32 ROM_layout_get_size(u32 id)
{
    if (id == RLOT_ID_FLASH_PIC_FW && RLOT_ADDR_FLASH_PIC_FW != nullptr)
        return RLOT_SIZE_FLASH_PIC_FW;
    return ROM_SIZE_UNKNOWN;
}

u32 ROM_layout_get_size_for_image(u32 /*id*/, u32 /*image*/)
{
    return ROM_SIZE_UNKNOWN;
}

void ROM_layout_dump_table()
{
    UART_Print("\nROM Layout Offset Table:\n");
    UART_Print("   ID    Offset      Length\n");
    UART_Print("  ---  ----------  ----------\n");
    UART_Print("\n");
}
