// Stand-in: a controller that does not watch the error counts of phys, nor asks an enclosure about a lost link.
#include "encl/phy_errors.h"

void check_phy_DWORD_errors(void* /*buffer*/) {}

void check_expander_phy_status(u32 /*expander*/, u8 /*phy*/) {}
