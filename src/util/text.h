// ASCII characters and terminated texts.
#pragma once

#include "platform/string.h"

constexpr bool is_printable(u32 character)
{
    return character >= ' ' && character <= '~';
}

constexpr bool is_digit(char character)
{
    return character >= '0' && character <= '9';
}

constexpr char to_lower(char character)
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

inline bool same_text(const char* left, const char* right)
{
    return vmk_Strcmp(left, right) == 0;
}

inline bool begins_with(const char* text, const char* prefix)
{
    return vmk_Strncmp(text, prefix, vmk_Strlen(prefix)) == 0;
}
