// The flash-backed cache module, which copies the cache to flash memory when the power fails.
#pragma once

#include "platform/types.h"

enum fbwc_module_kind : u8 {
    FBWC_NO_MODULE = 0,
    FBWC_SUPER_CAPACITOR_MODULE = 2,
};

fbwc_module_kind fbwc_module();

// Tells the module that the coming loss of power is meant.
void fbwcflsh_set_brn_bit();

// Whether the module's controller tells of a change of its backup power by an interrupt, and whether one came.
bool fbwc_reports_by_interrupt();
bool fbwc_interrupt_seen();
