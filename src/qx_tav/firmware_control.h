// Starts and stops the firmware for the disk adapter. Both sleep.
#pragma once

struct ctlr_info;

// Requests the interrupts that are still missing, starts the firmware, copies its configuration table, and waits up to
// a minute for it to take commands. False when any of it fails, also when the firmware locks up meanwhile; the
// caller's release of the controller then stops the firmware.
bool qxtav_init_two(ctlr_info& h);

// Does nothing unless the firmware is running.
void stop_firmware();
