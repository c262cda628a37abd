// The cache's side of a restart after power loss: the metadata area at the start of the backed memory.
#pragma once

// Writes the metadata area's header afresh: the board's signature, the backup marker off, the configuration's
// signature, the layout version and the update count. False when a write failed.
bool initialize_cache_signatures();
