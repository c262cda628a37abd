// The firmware's log.
//
// Every piece of text goes to the serial output buffer and the black box and, unless muted, to the host's kernel log.
// Any context may print, inside the firmware-wide section or outside it; a print never sleeps and never allocates.
#pragma once

#include "platform/print.h"
#include "platform/types.h"

// Of one print, with its time stamp and terminator. Longer text is cut.
constexpr u32 LOG_LINE_SIZE = 256;

// Text that starts a line gets a time stamp once the date is known. Returns the length of what was printed.
PRINTF_LIKE(1, 2) int UART_Print(const char* format, ...);

// For the texts that have only eight digits for an address.
inline u32 low_address(const void* pointer)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer));
}

// Print behind a severity word. The first three are counted.
PRINTF_LIKE(1, 2) int sob_alert(const char* format, ...);
PRINTF_LIKE(1, 2) int sob_error(const char* format, ...);
PRINTF_LIKE(1, 2) int sob_warning(const char* format, ...);
PRINTF_LIKE(1, 2) int sob_info(const char* format, ...);
// "PASSED" for a status of 0, else "FAILED".
PRINTF_LIKE(2, 3) int sob_passfail(u32 status, const char* format, ...);

// Since load. Each stops at 255.
struct sob_message_counters {
    u8 alerts;
    u8 errors;
    u8 warnings;
};

// Returns 0, or 1 for a null pointer.
int get_sob_message_counters(sob_message_counters* out);

void UART_disable_timestamps();
void UART_enable_timestamps();
bool UART_timestamps_enabled();
// The stamp that would start a line now; empty while the date is unknown. Terminated only if `length` has room.
void generate_timestamp(char* buffer, u32 length);

// Muting concerns only the copy to the kernel log.
void UART_mute();
void UART_unmute();
bool UART_mute_status();
void UART_Flush();
// Prints whether the log is muted, to the kernel log too.
void UART_print_mute_status();
