// Stand-in: a controller without sanitize. No drive is ever being sanitized.
#include "bkgnd/erase.h"

bool is_drive_params_set_for_sanitizing(u32 /*drive*/)
{
    return false;
}
