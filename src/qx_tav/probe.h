// The start and the end of the host driver.
#pragma once

// Registers the PCI drivers, which brings up the one disk adapter that the module serves. 0 or a negative error number.
int raidstack_init();
void raidstack_cleanup();
