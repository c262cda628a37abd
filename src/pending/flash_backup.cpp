// Stand-in: a controller without the cache's configuration commands, which load the cache module's NVRAM image.
// The image stays as it was at start, all zeros.
#include "cache/flash_backup.h"

void load_cache_nvram() {}
