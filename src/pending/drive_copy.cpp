// Stand-in: a controller that cannot copy or compare a range of blocks between two drives. Every rebuild step and
// every consistency check that asks for one is told that it is not possible.
#include "raid/drive_copy.h"

u32 copy_or_compare_drives(u8 /*unit*/, u8 /*target*/, u8 /*source*/, u64 /*block*/, u32 /*count*/,
                           unit_config& /*layout*/, u32 /*mode*/, u32 /*request_flags*/)
{
    return DRIVE_RANGE_NOT_POSSIBLE;
}
