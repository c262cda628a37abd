// The PARSE task, which starts the controller up and then takes the host's commands, and the dispatch of requests.
//
// A command is executed in the pass that parses it. It comes back to PARSE only through one of the queues here.
#pragma once

#include "os/atomic.h"
#include "resource/logical_request.h"

extern shared_flag parse_ready_to_accept_cmd;                // once the configuration is loaded
extern bool FirstCmdFlag;                                    // until the first command has arrived
extern logical_request* background_logical_queued_for_parse; // the console's; under the section
// The background task waits for that request, so whoever waits for the background task must not.
extern shared_flag background_waiting_for_cli_bmic;
extern logical_request* quiesce_waiting_logical;

extern u32 alloc_logical_stall_count_2;
extern u32 total_logical_retries;
extern u32 total_flush_logical_retries;

void Parse_Task();
// Has PARSE make a pass over its queues soon. From any context that does not hold the list lock.
void wake_parse_task();

// Runs the request's handler, and completes the request if that has finished with it.
void execute_logical_request(logical_request& request);

// Notes in the request whether the console logs it, and when it began.
void stamp_for_request_log(logical_request& request);
// If the cache has asked to be emptied and has come to rest, drops its lines.
void serve_cache_cease_request(bool send_retries);

// Runs what waits for a retry, what is ready, and the console's request.
void dispatch_ready_logicals();
void dispatch_retries();
// For PARSE's next pass; does not wake it.
void queue_logical_for_dispatch(logical_request& request);
// Spends one of the request's retries.
void Retry_SubmitRequest(logical_request& request);

// Waits, for as long as it takes, until no host command but `waiting` (or null) is in flight. Answers whether the cache
// has come to rest, or true if that was not asked for.
bool quiesce_other_host_requests(logical_request* waiting, bool cease_cache);
u32 logical_io_count();

inline void dispatch_thread_stall() {}
inline void dispatch_thread_resume() {}
