// The debug console: a line-oriented command interpreter whose output is the firmware's log.
//
// A line normally runs in the background task. One that begins with "!" runs from the heartbeat instead, and after a
// lockup every line runs at once. There is room for one text that waits to be read, and one line that waits to run.
#pragma once

#include "resource/logical_request.h"

// Of a line, and of a passed-through text, without the terminator.
constexpr u32 CLI_MAX_LINE = 255;
constexpr u32 CLI_MAX_WORDS = 32;

// The poll: reads input, and runs at most one line. Called by the background task, the heartbeat and the lockup loop.
void check_for_cli_input();

// Hands over text written to the proc file; it needs its own line ends. Any context, also after a lockup.
// Returns 0, or -1 when it is too long or an earlier text still waits.
int host_cli_pass_through(const char* text, size_t length);

enum cli_pass_through_result : u32 {
    CLI_TEXT_ACCEPTED = 0,
    CLI_TEXT_MISSING = 1,
    CLI_TEXT_BUSY = 2,
};

// The same for the hardware layer; a long text is cut.
u32 cli_pass_through_vendor(const char* text);

// BMIC CLI_PASS_THRU: the host's buffer, up to its first 255 bytes, is a text for the console. Completes at once; the
// status is REQUEST_INVALID while an earlier text still waits.
command_result bmic_cli_pass_through(logical_request& request);

// Splits a line into words, in place, and runs it. `length` leaves out the terminator.
void cli_parse_command(char* line, u32 length);

// Set by the break check when the user asked output to stop; cleared when a line starts.
extern bool cli_output_stopped;

// Asked between the steps of a long output; true when it is to stop. Where it may sleep it gives up the processor for a
// tick.
bool cli_check_break_requested();

// True, with a message, when the running command may not wait or allocate.
bool cli_check_invalid_mode();
