// Stand-in: a controller whose console has none of the command sets beside its core: set, show, test, hal (but for
// its reg and ram words), bmic and ciss, log, calc and vc_test answer as a word that the console does not know.
#include "cli/commands.h"
#include "cli/hal_adapter.h"
#include "log/log.h"
#include "platform/string.h"

namespace {

void unknown(const char* const* words)
{
    UART_Print("   Unknown CLI command, %s\n", words[0]);
}

} // namespace

void cli_set(u32, const char* const* words, const u32*)
{
    unknown(words);
}

void cli_show(u32, const char* const* words, const u32*)
{
    unknown(words);
}

void cli_test(u32, const char* const* words, const u32*)
{
    unknown(words);
}

void cli_hal(u32 count, const char* const* words, const u32* lengths)
{
    if (count >= 2 && vmk_Strcmp(words[1], "reg") == 0)
        cli_norvik_hal_reg_handler(count, words, lengths);
    else if (count >= 2 && vmk_Strcmp(words[1], "ram") == 0)
        cli_norvik_hal_ram_handler(count, words, lengths);
    else
        unknown(words);
}

void cli_bmic(u32, const char* const* words, const u32*)
{
    unknown(words);
}

void cli_log(u32, const char* const* words, const u32*)
{
    unknown(words);
}

void cli_calc(u32, const char* const* words, const u32*)
{
    unknown(words);
}

void cli_vc_test(u32, const char* const* words, const u32*)
{
    unknown(words);
}
