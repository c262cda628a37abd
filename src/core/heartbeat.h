// The firmware's housekeeping, once a second.
#pragma once

// The master timer's function. It holds the firmware-wide section throughout and never sleeps.
void heartbeat_task(void* unused);
