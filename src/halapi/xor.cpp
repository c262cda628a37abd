#include "halapi/xor.h"

#include "core/completion.h"
#include "hal_norvik/dma.h"
#include "log/log.h"
#include "os/section.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"

physical_request* dma_wait_physicals;
logical_request* dma_wait_logicals;

namespace {

template <typename Request>
void join_wait_list(Request*& head, Request& request)
{
    request.prev_dma_wait = nullptr;
    request.next_dma_wait = head;
    if (head != nullptr)
        head->prev_dma_wait = &request;
    head = &request;
}

// Harmless for a request that is not on the list.
template <typename Request>
void leave_wait_list(Request*& head, Request& request)
{
    if (request.prev_dma_wait != nullptr)
        request.prev_dma_wait->next_dma_wait = request.next_dma_wait;
    else if (head == &request)
        head = request.next_dma_wait;
    if (request.next_dma_wait != nullptr)
        request.next_dma_wait->prev_dma_wait = request.prev_dma_wait;
    request.next_dma_wait = request.prev_dma_wait = nullptr;
}

// A record has one continuation at a time: the one it was last armed with.
void arm(hal_status& record, u16 mode, void (*with_request)(physical_request&), void (*plain)())
{
    record.callback = CallbackDMA;
    record.callback_sub = with_request;
    record.callback_plain = plain;
    record.flags |= mode;
}

// A transfer that failed fails its host command, but it has ended all the same: the cache lets go of its lines and
// counts it done, and the request is freed once, by whichever of this end and the host path comes second.
void continue_cache_request(hal_status& record)
{
    u8* holder = reinterpret_cast<u8*>(&record) - offsetof(logical_request, dma_status);
    logical_request& request = *reinterpret_cast<logical_request*>(holder);
    leave_wait_list(dma_wait_logicals, request);
    if (record.status != 0) {
        UART_Print("NO_DMA_WAIT_CACHE completed w/ error=0x%X", record.status);
        request.status = REQUEST_FAILED;
        if (request.parent != nullptr)
            request.parent->flags |= REQUEST_FAILED;
    }
    cache_logical_complete_isr(request, 0);
}

u32 wait_if_in_section()
{
    return in_section() ? DMA_WAIT : u32{0};
}

} // namespace

void SetDMACallback(void (*function)(physical_request&), physical_request& request, dma_wait_target target)
{
    hal_status& record = (target == DMA_WAIT_SEQUENCE_HEAD ? *request.sequence : request).wcxc_transfer_status;
    section_guard guard;
    record.pal_sequence_request = &request;
    arm(record, DMA_CONTINUES_PHYSICAL, function, nullptr);
    join_wait_list(dma_wait_physicals, request);
}

void SetDMACallback(void (*function)(), physical_request& request)
{
    arm(request.wcxc_transfer_status, DMA_CALLS_FUNCTION, nullptr, function);
}

void SetDMACallback(logical_request& request)
{
    arm(request.dma_status, CACHE_DMA_NO_WAIT, nullptr, nullptr);
}

void AddLogicalTo_DMA_WaitQ(logical_request& request)
{
    section_guard guard;
    join_wait_list(dma_wait_logicals, request);
}

void CallbackDMA(hal_status& record)
{
    section_guard guard;
    const hal_status armed = record;
    record.callback = nullptr;
    record.callback_sub = nullptr;
    record.callback_plain = nullptr;

    if (armed.callback_sub != nullptr) {
        leave_wait_list(dma_wait_physicals, *armed.pal_sequence_request);
        armed.callback_sub(*armed.pal_sequence_request); // such as to_completion_task after an XOR step
    } else if (armed.callback_plain != nullptr) {
        armed.callback_plain();
    } else if (armed.flags & CACHE_DMA_NO_WAIT) {
        continue_cache_request(record);
    }
}

void XOR_ZeroFill(void* buffer, u32 length, hal_status& record, u32 flags)
{
    HAL_API_DMA_PatternFill(flags | wait_if_in_section(), 0, 0, dma_address(buffer), length, record);
}

bool XOR_ZeroCheck(const void* buffer, u32 length, u32 flags)
{
    hal_status record = {.sequence_count = 1};
    return HAL_API_DMA_PatternCheck(flags | DMA_WAIT, 0, 0, dma_address(buffer), length, record) == 0 &&
           record.status == 0;
}
