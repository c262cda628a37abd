// VERIFY of a volume: its blocks are read from the drives and, if the host asks, compared with data that it sends.
//
// The range is read in one request, or block by block when every block is compared with the single block that the
// host sends. Each read holds a stripe lock on its blocks, so that no write changes them between the read and the
// compare. The handler sleeps in the PARSE task while a read runs, and gives back its buffers and its request on every
// way out.
#include "cache/host_path.h"
#include "core/host_copy.h"
#include "core/stripe_lock.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "resource/listbuff.h"
#include "resource/memory_pools.h"
#include "ris/queries.h"
#include "scsi/cdb.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "wire/scsi_pages.h"

namespace {

// The drives' answer, without the lock that the handler holds itself.
constexpr u32 READ_REQUEST_TYPE = REQ_UNIT_COMMAND | REQ_WAKES_TASK | REQ_HOLDS_STRIPE_LOCK;

// Of the CDB's flags byte.
constexpr u8 PROTECTION_MASK = 0xE0;
constexpr u8 GROUP_MASK = 0x1F;

// The buffers take two blocks of XRRAM for each one verified, and never more than an eighth of it.
u32 largest_count()
{
    return XRRAM_SZ / (16 * SCSI_BLOCK_SIZE);
}

bool state_allows_verify(u8 state)
{
    switch (state) {
    case VOLUME_OK:
    case VOLUME_DEGRADED:
    case VOLUME_NEEDS_REBUILD:
    case VOLUME_REBUILDING:
    case VOLUME_OVERHEATING:
        return true;
    default:
        return false;
    }
}

u8 group_number(const logical_request& request)
{
    switch (request.cdb[0]) {
    case SCSI_VERIFY_10:
        return view_as<rw10_cdb>(request.cdb).group & GROUP_MASK;
    case SCSI_VERIFY_16:
        return view_as<rw16_cdb>(request.cdb).group & GROUP_MASK;
    default:
        return 0;
    }
}

// The flags sit in the second byte in each length of the command.
u8 verify_flags(const logical_request& request)
{
    return view_as<rw10_cdb>(request.cdb).flags;
}

void end_verify(logical_request& request, u8 status, u8 key, u8 asc)
{
    if (request.parent != nullptr)
        set_check_condition(request.parent->error_info, key, asc);
    request.status = status;
}

struct verify_buffers {
    xrram_desc* expected_desc = nullptr;
    xrram_desc* read_desc = nullptr;
    u8* expected = nullptr; // what the host sent
    u8* read = nullptr;

    verify_buffers(u32 blocks)
    {
        expected = XRRAM_Alloc(blocks, &expected_desc, 1);
        read = XRRAM_Alloc(blocks, &read_desc, 1);
    }
    ~verify_buffers()
    {
        XRRAM_Free(read_desc);
        XRRAM_Free(expected_desc);
    }
    verify_buffers(const verify_buffers&) = delete;
    verify_buffers& operator=(const verify_buffers&) = delete;
};

// Runs the read until it ends or has used up its retries. The completion path would hand a read that asks to be
// issued again to the PARSE task, which is the task waiting here; so the read is given no retries of its own, comes
// back instead, and is issued again from here, as the PARSE task would have done it.
void read_with_retries(logical_request& read)
{
    for (u32 retries_left = LOGICAL_RETRIES;; retries_left--) {
        read.retry_count = 0;
        execute_logical_request(read);
        suspend_until_complete();
        if (!(read.status & REQUEST_REISSUE) || retries_left == 0)
            return;
        read.status = REQUEST_RECOVERED;
        read.request_type |= REQ_RETRIED;
    }
}

// Reads the blocks into `buffer` under a stripe lock of its own, and answers how the read ended.
u8 read_locked(u8 unit, unit_config& layout, u64 block, u32 count, u8* buffer)
{
    logical_request& read = alloc_logical_request();
    read.unit = unit;
    read.command = BMIC_READ;
    read.request_type = READ_REQUEST_TYPE;
    read.block = block;
    read.block_count = count;
    read.layout = &layout; // which the lock's rows are measured by
    read.wake_id = static_cast<u16>(current_task_id());
    read.sg_count = 1;
    read.sg[0].address = dma_address(buffer);
    read.sg[0].length = count * SCSI_BLOCK_SIZE;

    // The lock covers the blocks as the mapper will name them, with the unit's offset.
    const u64 start = block + layout.lba_offset;
    {
        const section_guard guard;
        while (stripe_locked_internal(start, count, unit, layout) != nullptr)
            OS_sleep(1);
        lock_stripe_internal(start, count, unit, 1, read);
    }
    read_with_retries(read);
    {
        const section_guard guard;
        unlock_stripe(start, count, unit, layout);
    }
    const u8 status = read.status;
    free_logical_request(read);
    return status;
}

// XORs what the host sent into what was read, which leaves zeros where the two agree. A failed transfer proves
// nothing, and counts as a difference.
bool same_data(const u8* expected, u8* read, u32 length)
{
    hal_status record = {};
    record.sequence_count = 1;
    HAL_API_DMA_SimpleMove(DMA_WAIT | DMA_XOR, dma_address(expected), dma_address(read), length, record);
    return record.status == 0 && XOR_ZeroCheck(read, length);
}

// Judges one read and its comparison. True when the next chunk may follow.
bool chunk_passes(logical_request& request, u8 read_status, verify_byte_check mode, verify_buffers& buffers, u32 offset,
                  u32 count)
{
    if (read_status > (REQUEST_RECOVERED | REQUEST_NOTE)) {
        const u8 state = get_logical_volume_state(request.unit);
        if (state_allows_verify(state))
            end_verify(request, REQUEST_FAILED, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
        else
            build_volume_state_specific_sense_data(request, state);
        return false;
    }

    const u32 length = count * SCSI_BLOCK_SIZE;
    if (mode == VERIFY_COMPARE_RANGE) {
        vmk_Memset(buffers.expected, 0, length);
        MEM_SGHostCopy(request, dma_address(buffers.expected), length, offset * SCSI_BLOCK_SIZE,
                       COPY_FROM_HOST | COPY_BY_BRIDGE, nullptr);
    }
    const bool comparing = mode == VERIFY_COMPARE_RANGE || mode == VERIFY_COMPARE_EACH_WITH_ONE;
    if (comparing && !same_data(buffers.expected, buffers.read, length)) {
        end_verify(request, REQUEST_FAILED, SENSE_MISCOMPARE, ASC_MISCOMPARE_DURING_VERIFY);
        return false;
    }
    if (read_status != REQUEST_GOOD) {
        end_verify(request, REQUEST_RECOVERED, SENSE_RECOVERED_ERROR, ASC_RECOVERED_WITH_CORRECTION);
        return false;
    }
    return true;
}

void verify_range(logical_request& request, unit_config& layout, cdb_range range, verify_byte_check mode)
{
    verify_buffers buffers(range.count);
    const bool each_with_one = mode == VERIFY_COMPARE_EACH_WITH_ONE;
    if (each_with_one) {
        vmk_Memset(buffers.expected, 0, SCSI_BLOCK_SIZE);
        copy_from_host(request, buffers.expected, SCSI_BLOCK_SIZE);
    }

    const u32 chunk = each_with_one ? 1 : range.count;
    for (u32 done = 0; done < range.count; done += chunk) {
        const u8 status = read_locked(request.unit, layout, range.block + done, chunk, buffers.read);
        if (!chunk_passes(request, status, mode, buffers, done, chunk))
            return;
    }
}

} // namespace

command_result scsi_VerifyData(logical_request& request)
{
    if (refused_for_controller(request))
        return COMMAND_COMPLETE;
    if (global_ris == nullptr)
        return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED);

    const cdb_range range = scsi_cdb_to_lba(request.cdb);
    // A unit number beyond the table has no state but UNUSED.
    const u8 state = get_logical_volume_state(request.unit);
    if (!state_allows_verify(state)) {
        build_volume_state_specific_sense_data(request, state);
        return COMMAND_COMPLETE;
    }
    unit_config& layout = current_layout(request.unit);
    if (range.block > layout.logical_blocks || range.count > layout.logical_blocks - range.block)
        return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE);
    if (range.count == 0)
        return COMMAND_COMPLETE;
    if (group_number(request) != 0 || verify_flags(request) & PROTECTION_MASK || range.count > largest_count())
        return refuse_cdb_field(request);

    const verify_byte_check mode = verify_compare_mode(request.cdb);
    request.block = range.block;
    request.block_count = range.count;
    invalidate_cache_for_big_request(request, fill_lreq_cache_info(request));
    verify_range(request, layout, range, mode);
    return COMMAND_COMPLETE;
}
