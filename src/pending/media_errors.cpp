// Stand-in: a controller without a log of media errors. It knows no block to be bad before a drive says so.
#include "parse/media_errors.h"

bool short_circuit_ure(physical_request& /*request*/)
{
    return false;
}

void delete_all_media_errors(u32 /*drive*/) {}

void log_media_error(const physical_request& /*request*/) {}

u32 get_media_error_count()
{
    return 0;
}

void chkblk_restart() {}

void check_media_errors() {}
