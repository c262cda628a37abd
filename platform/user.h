// The memory of the program that made a call. It can be reached only by copying, and any copy can fail.
#pragma once

#include "platform/types.h"

using user_address = u64;

extern "C" {
// These may sleep. They answer the number of bytes that could not be copied.
size_t copy_from_user(void* to, user_address from, size_t size);
size_t copy_to_user(user_address to, const void* from, size_t size);
size_t copy_in_user(user_address to, user_address from, size_t size);

// Room in the caller's memory, for widening a 32-bit caller's record. It lasts until the same caller asks again.
user_address compat_alloc_user_space(size_t size);
}
