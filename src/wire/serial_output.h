// The one part of the module's memory that is meant to be read from outside, by a debugger or from a crash dump.
#pragma once

#include "platform/types.h"

// Of the exported ring `sob_buffer`, which starts as zeros and holds only text.
constexpr u32 SOB_SIZE = 160 * 1024;
