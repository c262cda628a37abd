// The console's top-level commands that live beside the console core. Each takes the words of the line, the command
// word first, and their lengths.
#pragma once

#include "platform/types.h"

using cli_command = void (*)(u32 count, const char* const* words, const u32* lengths);

void cli_set(u32 count, const char* const* words, const u32* lengths);
void cli_show(u32 count, const char* const* words, const u32* lengths);
void cli_test(u32 count, const char* const* words, const u32* lengths);
void cli_hal(u32 count, const char* const* words, const u32* lengths);
// "bmic", "bmic_hex", "ciss" and "ciss_hex".
void cli_bmic(u32 count, const char* const* words, const u32* lengths);
void cli_log(u32 count, const char* const* words, const u32* lengths);
void cli_calc(u32 count, const char* const* words, const u32* lengths);
// Outside the section.
void cli_vc_test(u32 count, const char* const* words, const u32* lengths);
