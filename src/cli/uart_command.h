// The console's "uart" command, which controls the log.
#pragma once

#include "platform/types.h"

// `words` are those after "uart".
void UART_command_handler(u32 count, const char* const* words);
