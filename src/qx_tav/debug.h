// The host driver's debug lines, which the firmware uses too. They go straight to the kernel log.
#pragma once

#include "platform/print.h"

// Only level 0 prints. A text of more than 255 characters is replaced by a complaint.
PRINTF_LIKE(2, 3) void QxDebugPrint(u32 level, const char* format, ...);

// A broken invariant of the host driver: says where, and stops the host.
[[noreturn]] void qxtav_bug(int line, const char* function);
#define QXTAV_BUG() qxtav_bug(__LINE__, __func__)

// Shows at most 256 bytes: as words when the length allows it.
void debug_dump_memory_dwords(const char* label, const void* data, u32 length);
