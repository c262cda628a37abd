// Stand-in: a controller whose debug console takes no input, and knows no global by name.
#include "cli/console.h"

#include "cli/globals.h"

void check_for_cli_input() {}

u32 cli_pass_through_vendor(const char* text)
{
    return text == nullptr ? CLI_TEXT_MISSING : CLI_TEXT_BUSY;
}

bool cli_check_break_requested()
{
    return false;
}

std::span<const named_variable> global_variables()
{
    return {};
}

std::span<const named_record> global_pointers()
{
    return {};
}
