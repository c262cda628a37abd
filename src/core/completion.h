// The way back: from a physical request that the adapter has finished to the logical request and the host.
//
// A physical request ends in exactly one way: completed in the caller's context, completed by the CMPLT task, sent
// again, given to the ERROR task, or given back to the task that waits for it. After any call here that takes a
// request, the request may be free. Every function may be called inside the section or outside it, and leaves it so.
#pragma once

#include "resource/logical_request.h"
#include "resource/physical_request.h"

// The entry for every finished request. A failed disk operation goes to error recovery first.
void physical_request_complete(physical_request& request);
// Goes on from there: a write's second copy, XOR steps, buffers, the sequence, and then queue_completion.
void to_completion_task(physical_request& request);
// Completes a clean, ordinary request at once, and leaves any other to CMPLT.
void queue_completion(physical_request& request);
void Complete_Inline(physical_request& request);

void Complete_Task();
void process_completions();

// Retries the request, wakes its task or answers the host, as its kind and status ask.
void logical_request_complete(logical_request& request);
// A request served by the cache is freed by the later of these two: the end of its transfer, and of its execution.
void cache_logical_complete_isr(logical_request& request, u32 dma_result);
void cache_logical_complete(logical_request& request);

// Merges a failure into the logical request and, for a pass-through, into the host's error information; also for a
// pass-through that succeeded with an answer shorter or longer than the host's buffer.
void complete_task_process_error(physical_request& request);
void reset_recovery_request_complete(physical_request& request);
// Inside the section. True when the failed request is on its way again.
bool drive_request_retry(physical_request& request);
