// The kernel log, text formatting, and the way a driver stops the host.
//
// Formats follow printf, without floating point. "%p" prints hexadecimal digits without "0x": sixteen of them, or as
// many as a width such as "%08p" and the value need.
#pragma once

#include "platform/types.h"

#include <cstdarg>

#define PRINTF_LIKE(format_at, arguments_at) __attribute__((format(printf, format_at, arguments_at)))

// Hides a format from the compiler's check, which refuses some that the kernel accepts ("%08p").
inline const char* unchecked_format(const char* format)
{
    return format;
}

extern "C" {
// A leading "<N>" gives the severity and is not logged.
PRINTF_LIKE(1, 2) int printk(const char* format, ...);

// Both always terminate a buffer of non-zero size, and return the length of the whole text, also when it was cut.
PRINTF_LIKE(3, 4) int vmk_Snprintf(char* buffer, size_t size, const char* format, ...);
int vmk_Vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);

[[noreturn]] void kernel_bug(const char* file, int line, const char* function);
}

#define BUG() kernel_bug(__FILE__, __LINE__, __func__)
