// The black box: what the controller collects about itself for the server's management processor.
#pragma once

#include "platform/types.h"

// Gets every piece of the log, inside the section.
void bb_sob_put_data(u32 length, const char* text);
