// The steps of a completion that tie a request to others: XOR into their buffers, and the count of its sequence.
//
// A chain that cannot run is failed request by request, so that each gives back its buffer and its share of the lock.
#include "core/sequence.h"

#include "core/completion.h"
#include "core/host_copy.h"
#include "core/schedule.h"
#include "core/stripe_lock.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/section.h"
#include "resource/linked_queue.h"

namespace {

using request_chain = linked_queue<physical_request, &physical_request::next_request>;

// One XOR of the source into each destination, each counted in the record. The engine's paired form would copy into
// the first destination rather than XOR into it, and exists on no board without the adapter.
void start_xor_steps(physical_request& request)
{
    hal_status& record = request.wcxc_transfer_status;
    const sg_element& source = request.transfer.sg[0];
    const u32 count = request.xor_multiply_count;

    record.sequence_count = count;
    record.status = 0;
    for (u32 i = 1; i <= count; i++)
        HAL_API_DMA_SimpleMove(record.sequence_num | DMA_XOR, source.address, request.transfer.sg[i].address,
                               source.length, record);
}

void start_copy_to_host(physical_request& request)
{
    const sg_element& part = request.transfer.sg[HOST_PART_ELEMENT];
    request.wcxc_transfer_status.sequence_num = 0;
    MEM_SGHostCopy(*request.logical, part.address, part.length, request.transfer.sg_offset, COPY_TO_HOST | COPY_ASYNC,
                   &request.wcxc_transfer_status);
}

void release_stripe(const physical_request& request)
{
    unlock_stripe(request.stripe, request.stripe_length, request.logical->unit, *request.logical->layout);
}

void count_member(const physical_request& member, physical_request& head)
{
    if (member.driver_status != REQUEST_GOOD)
        member.logical->status = merged_status(member.logical->status, member.driver_status);
    if (!request_succeeded(member.driver_status))
        mark_failed_by_firmware(head);
    head.wcxc_transfer_status.status |= member.wcxc_transfer_status.status;
    head.sequence_count--;
}

// False when it meets a request whose buffer is still being filled; `member` then waits for that, and goes on there.
bool fail_chain(physical_request& member, physical_request& head)
{
    for (physical_request* request = &head; request != nullptr;) {
        if (request->wcxc_transfer_status.sequence_count != 0) {
            member.sequence = request;
            request->sequence_count = 1;
            request->driver_status = REQUEST_FAILED;
            SetDMACallback(recheck_sequence_on_dma_completion, member, DMA_WAIT_SEQUENCE_HEAD);
            return false;
        }
        physical_request* next = request->next_request;
        mark_failed_by_firmware(*request);
        to_completion_task(*request);
        request = next;
    }
    return true;
}

// When the last member is done: whether the head's chain may go to the drives.
bool head_may_run(const physical_request& member, physical_request& head)
{
    logical_request& logical = *member.logical;
    if (head.wcxc_transfer_status.status != 0) {
        UART_Print(unchecked_format("DMA operation failed: preq=%08p sequence=%08p; type=%08X  status=%04X\n"), &member,
                   &head, logical.request_type, head.wcxc_transfer_status.status);
        head.driver_status = REQUEST_FAILED;
    } else if (request_succeeded(head.driver_status) && head.operation_type == RECOVER_OPERATION_POTENTIAL) {
        head.driver_status = REQUEST_FAILED | REQUEST_REISSUE;
        logical.status = merged_status(logical.status, head.driver_status);
    }
    return request_succeeded(head.driver_status);
}

bool goes_to_a_drive(const physical_request& request)
{
    return request.operation_type == DISK_OPERATION || request.operation_type >= RECOVER_OPERATION;
}

} // namespace

bool send_dma_xor_sequence(physical_request& request)
{
    if (request.xor_multiply_count != XOR_STEPS_ISSUED && !request_failed(request.driver_status)) {
        start_xor_steps(request);
        if (is_drive_read(request) && request.transfer.flags & TRANSFER_ALSO_TO_HOST)
            start_copy_to_host(request);
        // The section keeps the engine's completions out until the record is armed.
        if (request.wcxc_transfer_status.sequence_count != 0) {
            request.xor_multiply_count = XOR_STEPS_ISSUED;
            SetDMACallback(to_completion_task, request);
            return true;
        }
    }
    if (request.transfer.datum_staging_buffer_index != nullptr) {
        XRRAM_Free(request.transfer.datum_staging_buffer_index);
        request.transfer.datum_staging_buffer_index = nullptr;
    }
    return false;
}

bool send_dma_rxor_sequence(physical_request& request)
{
    if (!is_drive_read(request))
        return false;
    const bool wanted = request.xor_read && request_succeeded(request.driver_status);
    request.xor_read = false;
    if (!wanted)
        return false;

    hal_status& record = request.wcxc_transfer_status;
    record.sequence_count++;
    SetDMACallback(to_completion_task, request);
    HAL_API_DMA_SimpleMove(record.sequence_num | DMA_XOR, request.transfer.sg[0].address, request.parity_buffer_address,
                           request.transfer.bytes_to_transfer, record);
    return true;
}

bool check_for_sequence(physical_request& request)
{
    physical_request& head = *request.sequence;
    if (&head == &request) {
        release_stripe(head);
        return true;
    }

    count_member(request, head);
    if (head.sequence_count != 0)
        return true;
    if (!head_may_run(request, head))
        return fail_chain(request, head);

    // The sequence holds its lock already.
    // A parity write's head is its first data write, which write_in_row made the reads' sequence: its writes go to the
    // drives now, each back to to_completion_task.
    const bool recovering = head.operation_type == RECOVER_OPERATION;
    schedule_drive_request(recovering ? resequence_parity_writes_first(head) : head, false);
    return true;
}

void recheck_sequence_on_dma_completion(physical_request& request)
{
    if (check_for_sequence(request))
        queue_completion(request);
}

physical_request& resequence_parity_writes_first(physical_request& head)
{
    request_chain parity{};
    request_chain data{};
    u8 parity_count = 0;

    head.operation_type = DISK_OPERATION;
    for (physical_request* request = &head; request != nullptr;) {
        if (!is_drive_write(*request) || !goes_to_a_drive(*request)) {
            UART_Print("FAILED: RPWF: Unanticipated operation type found in sequence!\n");
            LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
        }
        physical_request* next = request->next_request;
        const bool is_parity = request->drive == request->parity_drive;
        (is_parity ? parity : data).push_back(*request);
        parity_count += is_parity;
        request = next;
    }
    if (parity.empty() || data.empty()) {
        UART_Print("FAILED: RPWF: Didn't find both parity & data writes!!\n");
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    }

    // The parity writes become members, which release no lock; the data writes keep it until the end.
    const section_guard guard;
    for (physical_request* request = parity.head; request != nullptr; request = request->next_request) {
        if (request->sequence == request)
            release_stripe(*request);
        request->sequence = data.head;
        request->operation_type = RECOVER_OPERATION;
    }
    data.head->sequence_count = parity_count;
    data.head->stripe_operation = false;
    return *parity.head;
}
