// Stand-in: a controller without migration: it does not follow boxes, drives or arrays moved while it was off. The
// configuration is loaded as it was saved: a moved drive counts as missing where it was, and as unknown where it is
// now.
#include "ris/migration.h"

ris_image* global_ris_copy;

void HandleMissingBox(ris_candidate* /*candidates*/) {}

void GetDriveMoveMapFromBoxMvmnt(ris_candidate* /*candidates*/) {}

bool MoveDrive(u8 /*from*/, u8 /*to*/, ris_candidate* /*candidates*/)
{
    return false;
}

bool MoveArray(u8 /*drive*/, ris_candidate& /*candidate*/)
{
    return false;
}

bool MoveSpares(ris_candidate* /*candidates*/, bool /*changed*/)
{
    return false;
}

bool MoveCleanup()
{
    return false;
}

bool UpdateBoxMove()
{
    return false;
}
