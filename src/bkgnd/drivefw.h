// Deferred drive firmware updates, which wait on the drives for the next start.
#pragma once

// Looks on every drive for an update that waits, and carries it out.
void ddff_scan_drives();
