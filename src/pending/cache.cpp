// Stand-in: a controller without the control of its backup flash, which is never erased.
#include "cache/host_path.h"

u8 cache_erase_flash_memory()
{
    return 0;
}
