// The backup power of the cache memory, which must be on exactly while the memory may hold data not yet on the drives;
// the marker in the metadata area says so across a power loss.
#pragma once

void turn_batteries_on();
void turn_batteries_off();
