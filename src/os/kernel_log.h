// The firmware's ways into the host's kernel log.
#pragma once

#include "log/lockup.h"
#include "os/atomic.h"
#include "platform/print.h"

// Off at load; switched through the proc file.
extern shared_flag raidstack_sob_logging;

// Writes the text as it stands, while that switch is on.
int linux_printk(const char* text);

// Writes always, whatever the level; at most 263 characters.
PRINTF_LIKE(2, 3) void OS_DebugPrint(u32 level, const char* format, ...);
void OS_DebugPrintList(const char* format, va_list arguments);

// Reports a condition that does not hold, and goes on.
#define DEBUG_ASSERT(condition) DEBUG_ASSERT_AS(condition, #condition)
#define DEBUG_ASSERT_AS(condition, wording)                                                                            \
    do {                                                                                                               \
        static constexpr source_name assert_file(__FILE__);                                                            \
        DEBUG_ASSERT_IN(condition, wording, assert_file.text);                                                         \
    } while (false)
// The same, naming the source file as the firmware's records know it, where that is not this file's own name.
#define DEBUG_ASSERT_IN(condition, wording, file)                                                                      \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            printk("DEBUG ASSERT: %s file=%s function=%s line=%d\n", wording, file, __func__, __LINE__);               \
    } while (false)
