// Stand-in: a controller without a flash-backed cache module.
#include "cache/flash_backup.h"

fbwc_module_kind fbwc_module()
{
    return FBWC_NO_MODULE;
}

void fbwcflsh_set_brn_bit() {}
