// The one formatted print, its switches, and the severities on top of it.
#include "log/log.h"

#include "log/serial_output.h"
#include "os/atomic.h"
#include "os/date_time.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/string.h"

namespace {

shared_flag no_rtc;
shared_flag mute_uart;

// The section guards these.
bool bypass_mute_option;
bool last_print_had_newline;
sob_message_counters counts;

// Leaves the line alone while the date is unknown.
void format_timestamp(char (&line)[LOG_LINE_SIZE])
{
    if (rtc_initialized()) {
        vmk_Snprintf(line, sizeof(line), "[%02u/%02u %02u:%02u:%02u] ", rtc_month(), rtc_day(), rtc_hour(),
                     rtc_minute(), rtc_second());
    }
}

// Returns the new length of the line.
u32 append(char (&line)[LOG_LINE_SIZE], const char* format, va_list arguments)
{
    size_t used = vmk_Strlen(line);
    vmk_Vsnprintf(line + used, sizeof(line) - used, format, arguments);
    return vmk_Strlen(line);
}

int print_with_severity(const char* severity, u8* counter, const char* format, va_list arguments)
{
    char line[LOG_LINE_SIZE];
    vmk_Snprintf(line, sizeof(line), "%s: ", severity);
    append(line, format, arguments);

    section_guard guard;
    if (counter != nullptr && *counter != UINT8_MAX)
        ++*counter;
    return UART_Print("%s", line);
}

} // namespace

int UART_Print(const char* format, ...)
{
    section_guard guard;

    char line[LOG_LINE_SIZE];
    line[0] = '\0';
    if (last_print_had_newline && !no_rtc)
        format_timestamp(line);
    va_list arguments;
    va_start(arguments, format);
    u32 length = append(line, format, arguments);
    va_end(arguments);

    sob_put_data(length, line);
    if (bypass_mute_option || !mute_uart)
        linux_printk(line);
    last_print_had_newline = length != 0 && line[length - 1] == '\n';
    return static_cast<int>(length);
}

int sob_alert(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = print_with_severity("ALERT", &counts.alerts, format, arguments);
    va_end(arguments);
    return length;
}

int sob_error(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = print_with_severity("ERROR", &counts.errors, format, arguments);
    va_end(arguments);
    return length;
}

int sob_warning(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = print_with_severity("WARNING", &counts.warnings, format, arguments);
    va_end(arguments);
    return length;
}

int sob_info(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = print_with_severity("INFO", nullptr, format, arguments);
    va_end(arguments);
    return length;
}

int sob_passfail(u32 status, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = print_with_severity(status == 0 ? "PASSED" : "FAILED", nullptr, format, arguments);
    va_end(arguments);
    return length;
}

int get_sob_message_counters(sob_message_counters* out)
{
    if (out == nullptr)
        return 1;
    section_guard guard;
    *out = counts;
    return 0;
}

void UART_disable_timestamps()
{
    no_rtc = true;
}

void UART_enable_timestamps()
{
    no_rtc = false;
}

bool UART_timestamps_enabled()
{
    return !no_rtc;
}

void generate_timestamp(char* buffer, u32 length)
{
    if (buffer == nullptr)
        return;
    char stamp[LOG_LINE_SIZE] = "";
    format_timestamp(stamp);
    vmk_Strncpy(buffer, stamp, length);
}

void UART_mute()
{
    mute_uart = true;
}

void UART_unmute()
{
    mute_uart = false;
}

bool UART_mute_status()
{
    return mute_uart;
}

void UART_Flush() {}

void UART_print_mute_status()
{
    section_guard guard;
    bypass_mute_option = true;
    UART_Print("The uart is %scurrently muted\n", mute_uart ? "" : "not ");
    bypass_mute_option = false;
}
