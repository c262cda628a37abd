// Finds the block on which a read has failed, for drives that do not say.
#pragma once

#include "resource/physical_request.h"

// Reads the request's blocks one by one, and enters the first that is unreadable in the request's sense data. When all
// can be read, the request stays as it is. Only in the ERROR task.
void find_unreadable_block(physical_request& request);
