// The end of the OS layer.
#pragma once

// Once, at unload, from a host thread: ends the tasks and timers, then frees all of the firmware's memory and mappings.
// Nothing may enter the firmware afterwards.
void free_os_resources();

void check_offsets();
