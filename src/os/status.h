// What the OS layer's operations answer.
#pragma once

#include "platform/types.h"

using os_status = u32;

constexpr os_status OS_SUCCESS = 0;
constexpr os_status OS_NO_MEMORY = 1;
constexpr os_status OS_TIMED_OUT = 26;
constexpr os_status OS_FAILURE = 0xFFFFFFFF;

constexpr u32 OS_NO_WAIT = 0;
constexpr u32 OS_WAIT_FOREVER = 0xFFFFFFFF;
