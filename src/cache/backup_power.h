// The backup power of the cache memory, which must be on exactly while the memory may hold data not yet on the drives;
// the marker in the metadata area says so across a power loss.
#pragma once

// On before the first dirty data goes into the memory, and the marker with it.
void turn_batteries_on();
// Off once the memory holds nothing to keep, and the marker with it.
void turn_batteries_off();
// Lets go of a data set that was held after a brown-out, once its flush is done.
void clear_restore_brownout();
