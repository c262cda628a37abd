// The drives' LEDs.
#pragma once

#include "encl/bay_change.h"
#include "platform/types.h"

constexpr u32 ALL_DRIVE_LEDS = 0xFFFF;

void update_drive_leds(u32 drive);
void update_drive_leds_in_background();

// A drive came into a bay of an SGPIO backplane, or left it.
void sgpio_update_enclosure_drive_presentmap(u32 drive, bay_change change);

// Shows the box's number along its port.
void update_enclosure_display(u8 box);
// An SMP frame to the adapter's own SGPIO controller. Answers as an internal command does.
u8 sendsgpio_virtualsmp_request(u8 function, void* answer, const void* frame, u32 answer_length, bool wait,
                                bool use_reserved);

// An LED pass is owed to the background task.
extern bool led_update_needed;
