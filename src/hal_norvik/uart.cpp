/*
 * Placeholders that report success, no waiting key and a NUL character, and drop output.
 */
#include "hal_norvik/uart.h"

u32 HAL_API_UART_Init()
{
    return 0;
}

bool HAL_API_UART_KBHit()
{
    return false;
}

char HAL_API_UART_GetChar()
{
    return '\0';
}

void HAL_API_UART_PutChar(char) {}
