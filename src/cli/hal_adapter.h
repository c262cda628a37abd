// "hal reg" and "hal ram": the console's direct access to the cache adapter's registers and memory, its error
// injection and backup arming, and a counting pattern that shows whether the memory kept its content over a power cut.
#pragma once

#include "platform/types.h"

// Both take every word of the line: "hal", "reg" or "ram", and the rest.
void cli_norvik_hal_reg_handler(u32 count, const char* const* words, const u32* lengths);
void cli_norvik_hal_ram_handler(u32 count, const char* const* words, const u32* lengths);

// The pattern's writer runs until a break is asked for. The reader allows one break in the pattern, where the writer
// was stopped.
void ddr_write();
void ddr_read();
