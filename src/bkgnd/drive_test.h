// The drive activity that a BLINK_DRIVE_LEDS request may ask for: seeks across each drive, and rewrites of its data.
#pragma once

#include "platform/types.h"

// A drive this small or smaller gets no rewrite test: the addresses are drawn below its last 65,792 blocks.
constexpr u64 REWRITE_TEST_RESERVE = 0x10100;

extern u8 ps_test_direction; // where the next seek goes, 0..5
extern u32 ati_counter;      // cycles, 0..4,999; both random addresses are drawn anew at 0
extern u64 random_u64_a;
extern u64 random_u64_b;

// One cycle over every drive whose blink byte asks for a test. It waits for its commands.
void drive_test_cycle();
