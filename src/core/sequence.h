// Sequences, in which reads must end before the writes that depend on them begin, and the XOR steps after a read.
//
// All of it runs inside the section.
#pragma once

#include "resource/physical_request.h"

// Each answers true when it has started transfers, whose end calls to_completion_task again. That may have happened
// by the time it returns.
bool send_dma_xor_sequence(physical_request& request);
bool send_dma_rxor_sequence(physical_request& request);

// For a finished request with a `sequence`. True when its completion goes on; false when it waits for a transfer,
// after which recheck_sequence_on_dma_completion takes it up.
bool check_for_sequence(physical_request& request);
void recheck_sequence_on_dma_completion(physical_request& request);

// Splits a chain of writes so that the data follows the parity, and answers the request to schedule.
physical_request& resequence_parity_writes_first(physical_request& head);
