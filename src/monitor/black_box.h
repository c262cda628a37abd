// The black box: what the controller collects about itself for the server's management processor.
#pragma once

#include "platform/types.h"

// At start-up, before the first print.
void init_bb_sob_data();

// Gets every piece of the log, inside the section.
void bb_sob_put_data(u32 length, const char* text);
