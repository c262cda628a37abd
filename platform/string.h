// Memory and string helpers. Each does what the C library's function of the like name does.
#pragma once

#include "platform/types.h"

// Inline, so that the compiler can open up copies of a known size. A size of 0 allows null pointers.
inline void* vmk_Memcpy(void* to, const void* from, size_t size)
{
    return size == 0 ? to : __builtin_memcpy(to, from, size);
}

inline void* vmk_Memmove(void* to, const void* from, size_t size)
{
    return size == 0 ? to : __builtin_memmove(to, from, size);
}

inline void* vmk_Memset(void* to, int byte, size_t size)
{
    return size == 0 ? to : __builtin_memset(to, byte, size);
}

inline int vmk_Memcmp(const void* left, const void* right, size_t size)
{
    return size == 0 ? 0 : __builtin_memcmp(left, right, size);
}

extern "C" {
size_t vmk_Strlen(const char* text);
size_t vmk_Strnlen(const char* text, size_t limit);
int vmk_Strcmp(const char* left, const char* right);
int vmk_Strncmp(const char* left, const char* right, size_t limit);
int vmk_Strncasecmp(const char* left, const char* right, size_t limit);
char* vmk_Strncpy(char* to, const char* from, size_t limit);
}
