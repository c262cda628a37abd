// The pool of physical requests, and the long scatter-gather lists that some of them own or share.
#include "resource/physical_request.h"

#include "log/lockup.h"
#include "os/atomic.h"
#include "platform/string.h"
#include "resource/deferred_free.h"
#include "resource/io_path.h"
#include "resource/request_pool.h"
#include "util/bits.h"

physical_request* physical_pool_start;
u32 alloc_physical_stall_count;

namespace {

// All that comes before the scatter-gather elements.
constexpr size_t HEADER_SIZE = offsetof(physical_request, transfer.sg);
// An adapter needs room for this many elements beyond a list's own.
constexpr u32 ADAPTER_SPARE_ELEMENTS = 2;

constinit request_pool<physical_request> pool(IoPathVars.physical_pool, IoPathVars.physical_pool_lock,
                                              alloc_physical_stall_count);

void release_long_list(physical_transfer& transfer)
{
    const bool last_user = OS_AtomicDwordDecrement(&transfer.sg_ptr->other_users) == ~u32{0};
    if (last_user)
        free_lpram_anywhere(transfer.sg_ptr);
    __mem_free(MEM_SHRAM, transfer.PAL_sg_ptr);
    transfer.sg_ptr = nullptr;
    transfer.PAL_sg_ptr = nullptr;
    transfer.sg_count = 0;
}

void share_long_list(physical_transfer& transfer)
{
    const u32 elements = transfer.sg_count - INLINE_SG_ELEMENTS + ADAPTER_SPARE_ELEMENTS;
    OS_AtomicDwordIncrement(&transfer.sg_ptr->other_users);
    transfer.PAL_sg_ptr = __mem_alloc(MEM_SHRAM, MEM_WAIT, elements * sizeof(sg_element));
}

// Whom the command answers, and the device that takes it.
void address_request(physical_request& request, const physical_command& command)
{
    request.originator_code = command.originator_code;
    request.operation_type = DISK_OPERATION;
    request.logical = command.logical;
    request.drive = command.drive;
    request.actual_drive = command.actual_drive;
}

// Where it lies in its unit: its parity group, its place on the member, and the rows that it may lock.
void place_request(physical_request& request, const physical_command& command)
{
    request.parity_group_number = command.parity_group_number;
    request.block = command.block;
    request.stripe = command.stripe;
    request.stripe_length = command.stripe_length;
}

} // namespace

int init_physical_request_pool()
{
    physical_pool_start = pool.build(PHYSICAL_REQUEST_COUNT);
    return physical_pool_start == nullptr ? -1 : 0;
}

physical_request& alloc_physical_request()
{
    physical_request& request = pool.take();
    sanitize_physical(request);
    return request;
}

physical_request& new_physical_request(const physical_command& command)
{
    physical_request& request = alloc_physical_request();
    fill_physical_request(request, command);
    return request;
}

void fill_physical_request(physical_request& request, const physical_command& command)
{
    address_request(request, command);
    place_request(request, command);
}

void detach_as_internal(physical_request& request, logical_request* logical)
{
    request.originator_code = ORIG_INTERNAL_COMMAND;
    request.logical = logical;
    request.next_request = nullptr;
    request.sequence = nullptr;
    request.stripe_operation = false;
    request.transfer.buffer_index = nullptr;
    request.transfer.datum_staging_buffer_index = nullptr;
}

physical_request& alloc_physical_startup()
{
    physical_request* request = pool.try_take();
    if (request == nullptr)
        LOCKUP(LU_MEM_ALLOC_PHYSICAL_STARTUP);
    sanitize_physical(*request);
    return *request;
}

void free_physical_request(physical_request& request)
{
    if (request.transfer.sg_count > INLINE_SG_ELEMENTS)
        release_long_list(request.transfer);
    pool.give_back(request);
}

void sanitize_physical(physical_request& request)
{
    vmk_Memset(&request, 0, HEADER_SIZE);
}

physical_request& clone_physical_request(const physical_request& original)
{
    physical_request& copy = pool.take();
    const u32 elements = min(original.transfer.sg_count, INLINE_SG_ELEMENTS);
    vmk_Memcpy(&copy, &original, HEADER_SIZE + elements * sizeof(sg_element));
    copy.next_request = nullptr;
    copy.sequence_count = 0;
    copy.xor_multiply_count = 0;
    copy.wcxc_transfer_status = {};
    if (copy.transfer.sg_count > INLINE_SG_ELEMENTS)
        share_long_list(copy.transfer);
    return copy;
}

u32 physical_requests_available()
{
    return pool.available();
}

u32 physical_request_is_free(const physical_request& request)
{
    return pool.position_of(request);
}
