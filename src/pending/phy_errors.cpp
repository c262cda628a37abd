// Stand-in: a controller without a watch on phy error counts; it asks no enclosure about a lost link.
#include "encl/phy_errors.h"

void check_phy_DWORD_errors(void* /*buffer*/) {}

void check_expander_phy_status(u32 /*expander*/, u8 /*phy*/) {}

u32 last_expander_check_time;
