// The firmware's ways into the host's kernel log.
#include "os/kernel_log.h"

shared_flag raidstack_sob_logging;

namespace {

constexpr u32 DEBUG_LINE_SIZE = 264;

} // namespace

int linux_printk(const char* text)
{
    if (raidstack_sob_logging)
        printk("%s", text);
    return 0;
}

void OS_DebugPrintList(const char* format, va_list arguments)
{
    char line[DEBUG_LINE_SIZE];
    vmk_Vsnprintf(line, sizeof(line), format, arguments);
    printk("%s", line);
}

void OS_DebugPrint(u32 /*level*/, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    OS_DebugPrintList(format, arguments);
    va_end(arguments);
}
