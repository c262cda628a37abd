// What happened in a bay, as the present maps of every kind of enclosure are told.
#pragma once

#include "platform/types.h"

enum bay_change : u8 {
    BAY_EMPTIED = 1,
    BAY_FILLED = 2,
};
