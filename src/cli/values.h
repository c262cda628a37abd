// How console commands read their argument words. Only lower-case letters are understood.
#pragma once

#include "platform/types.h"

// Decimal or hexadecimal ("0x1f", "1fh", "1f"), "d012", "u05", "rand", "rand%6", the name of a global, or "&" and such
// a name. Any other word gives 0 and a note in the log.
u64 aton(const char* word);
u64 atoh(const char* word);

constexpr u32 CLI_NO_KEYWORD = 255;

// 0 or 1 for "off", "on" and their like; the width in bytes for "byte", "hword" and "dword".
u32 cli_arg_to_keyword_num(const char* word);

const char* task_state_ascii(u32 state);
