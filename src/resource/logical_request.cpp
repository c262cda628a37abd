// The pool of logical requests, and the one that each task keeps for itself.
#include "resource/logical_request.h"

#include "os/atomic.h"
#include "os/task_id.h"
#include "platform/string.h"
#include "resource/deferred_free.h"
#include "resource/io_path.h"
#include "resource/request_pool.h"

logical_request* logical_pool_start;
u32 alloc_logical_stall_count;

namespace {

constexpr u32 THREAD_LOGICALS = 8;
static_assert(THREAD_LOGICALS >= TASK_COUNT);

logical_request* thread_logical[THREAD_LOGICALS];

constinit request_pool<logical_request> pool(IoPathVars.logical_pool, IoPathVars.logical_pool_lock,
                                             alloc_logical_stall_count);

// A short list that is not the inline one lies in the host's command block.
bool owns_long_list(const logical_request& request)
{
    return request.sg_count > INLINE_SG_ELEMENTS && request.sg != request.simple_array;
}

logical_request& cleared(logical_request& request)
{
    vmk_Memset(&request, 0, offsetof(logical_request, simple_array));
    request.sg = request.simple_array;
    request.fatal_phys_drive = NO_FATAL_DRIVE;
    return request;
}

} // namespace

int init_logical_request_pool()
{
    logical_pool_start = pool.build(LOGICAL_REQUEST_COUNT);
    if (logical_pool_start == nullptr)
        return -1;
    for (logical_request*& reserved : thread_logical)
        reserved = &alloc_logical_request();
    return 0;
}

logical_request& alloc_logical_request()
{
    return cleared(pool.take());
}

logical_request* try_alloc_logical_request()
{
    logical_request* request = pool.try_take();
    return request == nullptr ? nullptr : &cleared(*request);
}

void free_logical_request(logical_request& request)
{
    if (request.attached_buffer != nullptr) {
        free_lpram_anywhere(request.attached_buffer);
        request.attached_buffer = nullptr;
        request.attached_size = 0;
    }
    free_logical_sg(request);
    request.cache_retry_reasons = 0;
    pool.give_back(request);
}

void free_logical_sg(logical_request& request)
{
    if (owns_long_list(request))
        free_lpram_anywhere(request.sg);
    request.sg = request.simple_array;
    request.sg_count = 0;
}

logical_request& get_thread_logical()
{
    return *thread_logical[current_task_id()];
}

bool logical_pool_empty()
{
    return read_unlocked(IoPathVars.logical_pool) == nullptr;
}

u32 logical_requests_available()
{
    return pool.available();
}

u32 logical_request_is_free(const logical_request& request)
{
    return pool.position_of(request);
}

u64 sg_byte_count(const logical_request& request)
{
    u64 bytes = 0;
    for (u32 i = 0; i < request.sg_count; i++)
        bytes += request.sg[i].length;
    return bytes;
}
