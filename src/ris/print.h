// Shows the configuration in the log.
#pragma once

#include "platform/types.h"

// One unit, or ALL_UNITS with the controller's settings.
void print_ris(u8 unit);
void print_ris_all();
