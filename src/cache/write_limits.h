// The shares of the write cache that the volumes may fill with dirty lines.
#pragma once

// Once a second, inside the section: shares the dirty lines out again among the volumes that write.
void adjust_vol_max_write_cache_lines();
