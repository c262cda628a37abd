// The serial console, which this board lacks: no character ever comes or goes.
#pragma once

#include "platform/types.h"

u32 HAL_API_UART_Init();
bool HAL_API_UART_KBHit();
char HAL_API_UART_GetChar();
void HAL_API_UART_PutChar(char character);
