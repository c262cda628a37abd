// A write with force unit access, while the drives' write caches may be on, is not acknowledged while its data could
// still be only in a cache: when the write has been taken by every member, PARSE writes out the caches of the drives
// that serve the layout it was mapped by, and only then answers it. Writes that wait together share the flush.
//
// The completion may run in the interrupt path, where nothing can wait for a drive; so the completion callback only
// marks the request and hands it to PARSE through the ready queue.
#include "parse/forced_write.h"

#include "core/completion.h"
#include "core/internal_command.h"
#include "os/section.h"
#include "parse/parse_task.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"

namespace {

callback_result hold_until_flushed(void* argument, u8 status)
{
    logical_request& request = *static_cast<logical_request*>(argument);
    if (request_failed(status))
        return CALLBACK_CONTINUE;

    request.callback = nullptr;
    request.cache_retry_reasons |= MARK_FLUSH_BEFORE_ANSWER;
    queue_logical_for_dispatch(request);
    wake_parse_task();
    return CALLBACK_KEEPS_REQUEST;
}

// A failed member holds nothing that the host relies on.
u32 drives_holding(const logical_request& request)
{
    u32 drives = 0;
    if (global_ris == nullptr)
        return drives;
    for (u8 drive : set_bits(serving_map(*request.layout))) {
        if (global_ris->array_config.drive_state[drive] != DRIVE_FAILED)
            drives |= bit(drive);
    }
    return drives;
}

} // namespace

void flush_before_answer(logical_request& request)
{
    request.callback = hold_until_flushed;
    request.callback_argument = &request;
}

void answer_flushed_writes(ready_queue& writes)
{
    const section_pause pause;
    u32 drives = 0;
    for (logical_request* request = writes.head; request != nullptr; request = request->next_ready)
        drives |= drives_holding(*request);
    u32 not_flushed = 0;
    for (u8 drive : set_bits(drives)) {
        if (request_failed(synchronize_drive_cache(drive, nullptr, 0, 0)))
            not_flushed |= bit(drive);
    }

    while (logical_request* request = writes.pop_front()) {
        request->cache_retry_reasons &= ~MARK_FLUSH_BEFORE_ANSWER;
        // The host must not take for safe what may still be only in a drive's cache.
        if (global_ris == nullptr || (drives_holding(*request) & not_flushed) != 0)
            request->status = merged_status(request->status, REQUEST_FAILED);
        logical_request_complete(*request);
    }
}
