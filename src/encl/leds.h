// The drives' LEDs.
#pragma once

#include "platform/types.h"

constexpr u32 ALL_DRIVE_LEDS = 0xFFFF;

void update_drive_leds(u32 drive);
void update_drive_leds_in_background();
