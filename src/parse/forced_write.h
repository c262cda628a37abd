// Writes that the host forces to the media while the drives may cache what they take.
#pragma once

#include "resource/io_path.h"
#include "resource/logical_request.h"

// The request is answered only once the caches of the drives that took it have been written out.
void flush_before_answer(logical_request& request);

// Writes out the caches for the writes taken off the ready queue that wait for that, and answers them. From PARSE,
// in or out of the section; it sleeps.
void answer_flushed_writes(ready_queue& writes);
