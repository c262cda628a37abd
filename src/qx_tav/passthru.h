// Carries a management program's own command to the firmware, and sleeps until it is answered.
//
// The result is 0 or a negative error number. The firmware's verdict is in the request's error information.
#pragma once

#include "platform/user.h"

struct ctlr_info;

int do_qxsrahci_passthru(ctlr_info& h, user_address argument);
// Without `from_user`, the request and its buffer lie in the kernel's memory.
int do_qxsrahci_big_passthru(ctlr_info& h, user_address argument, bool from_user);
