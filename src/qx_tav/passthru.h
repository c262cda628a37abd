// Carries a management program's own command to the firmware, and sleeps until it is answered.
//
// The result is 0 or a negative error number. The firmware's verdict is in the request's error information.
#pragma once

#include "platform/types.h"
#include "platform/user.h"

struct ctlr_info;
struct passthru_call;

// The controller's removal ended the wait, as the stopped firmware will never answer, and took the command over with
// the driver's copy of the buffer: the call has touched the controller no more, and nothing went back to the caller.
// The `call`, when given, is told so before the wait ends.
constexpr int PASSTHRU_TAKEN_OVER = -ERR_NODEV;

int do_qxsrahci_passthru(ctlr_info& h, user_address argument, passthru_call* call = nullptr);
// Without `from_user`, the request and its buffer lie in the kernel's memory.
int do_qxsrahci_big_passthru(ctlr_info& h, user_address argument, bool from_user, passthru_call* call = nullptr);
