// uart mute | unmute | toggle | status | delay [n] | counters
#include "cli/uart_command.h"

#include "cli/values.h"
#include "log/log.h"
#include "util/text.h"

namespace {

constexpr u32 MAX_UART_DELAY = 1000;

// Only kept and shown: there is no serial line to slow down.
u32 uart_delay;

void toggle_mute()
{
    if (UART_mute_status())
        UART_unmute();
    else
        UART_mute();
}

// `value` is null when none was typed.
void set_and_show_delay(const char* value)
{
    u64 wanted = value != nullptr ? aton(value) : uart_delay;
    if (wanted <= MAX_UART_DELAY)
        uart_delay = static_cast<u32>(wanted);
    UART_Print("   uart delay=%u\n", uart_delay);
}

void show_counters()
{
    sob_message_counters counts = {};
    if (get_sob_message_counters(&counts) == 0)
        UART_Print("Since reset: %u alerts, %u errors, %u warnings\n", counts.alerts, counts.errors, counts.warnings);
    else
        UART_Print("Unable to retrieve counters\n");
}

} // namespace

void UART_command_handler(u32 count, const char* const* words)
{
    const char* action = count > 0 ? words[0] : "";
    if (same_text(action, "mute"))
        UART_mute();
    else if (same_text(action, "unmute"))
        UART_unmute();
    else if (same_text(action, "toggle"))
        toggle_mute();
    else if (same_text(action, "status"))
        UART_print_mute_status();
    else if (same_text(action, "delay"))
        set_and_show_delay(count > 1 ? words[1] : nullptr);
    else if (same_text(action, "counters"))
        show_counters();
    else
        UART_Print("Usage: uart [mute|unmute|toggle|status|delay|counters]\n");
}
