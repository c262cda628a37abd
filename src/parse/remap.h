// The reassignment of blocks that a drive cannot read.
#pragma once

#include "platform/types.h"

// Finishes the remap that the loaded configuration records as under way.
void finish_remap();
