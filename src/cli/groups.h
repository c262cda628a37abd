// Console commands that other parts of the firmware register under a top-level word: "hw board info".
#pragma once

#include "platform/types.h"

// Gets the words after the command word, as many as it was registered with.
using cli_handler = void (*)(const char* const* arguments);

// For start-up. `subgroup` may be null. The texts are not copied.
void cli_register(const char* group, const char* subgroup, const char* command, cli_handler handler, const char* help,
                  u32 argument_count);

// `words` are those after the group word. A typed word matches any registered word that it begins with.
void cli_handle_cmd(const char* group, u32 count, const char* const* words);
void show_available_group_commands(const char* group, const char* subgroup);
