// Stand-in: a controller without block repair. It takes no lock of its own for a repair, and a block that a drive
// cannot read or write stays as it is.
#include "parse/remap.h"

#include "os/section.h"

bool regen_lock_stripe(physical_request& /*request*/, u8 /*unit*/, bool& locked)
{
    locked = false;
    OS_int_global_enable();
    return false;
}

remap_result remap_listed_sectors(u8 /*opcode*/, unit_config& /*layout*/, u64 /*first_block*/, u64 /*last_block*/,
                                  u8 /*parity_group*/)
{
    return REMAP_FAILED;
}

void finish_remap() {}

// No sector is read for a repair, so none can be served from another drive.
u8 regen_read_sector(u8 /*drive*/, u64 /*block*/, u32 /*byte_offset*/, u8 /*xor_multiplier*/)
{
    return 4;
}

// No sector is written for a repair.
u8 regen_write_sector(u8 /*drive*/, u64 /*block*/, u32 /*unused*/)
{
    return 4;
}

bool is_block_in_write_sequence(u32 /*drive*/, u64 /*block*/, physical_request& /*chain*/, u64& host_address)
{
    host_address = 0;
    return false;
}

// A block cannot be made unreadable, so the marking fails.
u8 mark_bad_permanently(u32 /*drive*/, u64 /*block*/, u32 /*span*/, u64 /*start*/, logical_request& /*logical*/,
                        physical_request& /*request*/, u8* /*buffer*/)
{
    return 4;
}
