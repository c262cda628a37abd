// Stand-in: a controller without a flash-backed cache module.
#include "cache/flash_backup.h"

fbwc_module_kind fbwc_module()
{
    return FBWC_NO_MODULE;
}

void fbwcflsh_set_brn_bit() {}

bool fbwc_reports_by_interrupt()
{
    return false;
}

bool fbwc_interrupt_seen()
{
    return false;
}
