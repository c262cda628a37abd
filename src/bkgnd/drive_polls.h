// What the background loop asks of single devices now and then: a failed drive's self-test, and the serial output
// of the enclosure processors.
#pragma once

#include "platform/types.h"

// Stops the drive once its self-test has ended, or has run for too long.
void poll_drive_self_test(u8 drive);

// Copies the serial output of every enclosure processor that offers it into the firmware's own.
void fetch_sep_serial_output();
