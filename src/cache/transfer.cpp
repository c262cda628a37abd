// Transfers between host buffers and cache lines, and the lists with which the drives reach cache lines.
//
// A transfer that acknowledges a host write marks its lines DMA_Wr while it is in flight; its completion records in
// the line's status record only the blocks whose data has landed, before the host is told.
#include "cache/transfer.h"

#include "cache/backup_power.h"
#include "cache/dirty_queue.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "cache/status_policy.h"
#include "core/completion.h"
#include "core/host_copy.h"
#include "core/schedule.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/dma_lists.h"
#include "hal_norvik/timer.h"
#include "halapi/cache_memory.h"
#include "halapi/ecc.h"
#include "halapi/xor.h"
#include "log/lockup.h"
#include "log/log.h"
#include "monitor/statistics.h"
#include "os/address.h"
#include "os/atomic.h"
#include "os/event_group.h"
#include "os/section.h"
#include "parse/parse_task.h"
#include "platform/cpu.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "util/bits.h"

namespace {

constexpr u32 MOST_HOST_ELEMENTS = 255;
constexpr u32 CACHE_LIST_ROOM_SMALL = 66;
constexpr u32 CACHE_LIST_ROOM_LARGE = 130;
constexpr u32 LARGEST_MOVE = 0xFF'FFFF;
constexpr u32 CACHE_ENTRY_TO_CACHE = 0x40;
constexpr u32 CACHE_ENTRY_FROM_CACHE = 0x20;
constexpr u32 CACHE_ENTRY_LAST_ADAPTER = 0x200;

u8* read_line_address(u32 line)
{
    return rc_ram_start + u64{line - cache.read_line_first} * CACHE_LINE_BYTES;
}

bus_address write_line_address(u32 line)
{
    return cache_mem_start_address + u64{line} * CACHE_LINE_BYTES;
}

bool lines_consecutive(const logical_request& request)
{
    for (u32 position = 1; position < request.cache.cache_line_count; position++)
        if (request.cache.cache_lines[position] != request.cache.cache_lines[position - 1] + 1)
            return false;
    return true;
}

void mark_transfer_started(logical_request& request, transfer_direction direction)
{
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (direction == TO_CACHE) {
            line_entry(line).dma_wr_count++;
            usage_of(line) |= DMA_Wr;
        } else {
            line_entry(line).dma_rd_count++;
            usage_of(line) |= DMA_Rd;
        }
    }
    cache.dma_requests_pending++;
}

u64 host_tag_of(const logical_request& request)
{
    return request.parent != nullptr && request.parent->command != nullptr ? request.parent->command->Tag.get() : 0;
}

// Starts one move of the single host element, in pieces; each piece is counted in the record.
void start_single_move(logical_request& request, transfer_direction direction)
{
    hal_status& record = request.dma_status;
    const u32 first = request.cache.cache_lines[0];
    const bus_address cache_address = write_line_address(first) + u64{request.cache.cache_block_offset} * SECTOR_SIZE;
    const bus_address host = request.sg[0].address;
    const u32 flags = direction == TO_CACHE ? (DMA_SOURCE_IS_HOST | DMA_DESTINATION_IN_ADAPTER)
                                            : (DMA_SOURCE_IN_ADAPTER | DMA_DESTINATION_IS_HOST);
    const u64 length = u64{request.block_count} * SECTOR_SIZE;
    for (u64 done = 0; done < length;) {
        const u32 piece = static_cast<u32>(min<u64>(length - done, LARGEST_MOVE));
        record.sequence_count++;
        const u64 from = direction == TO_CACHE ? host + done : cache_address + done;
        const u64 to = direction == TO_CACHE ? cache_address + done : host + done;
        if (HAL_API_DMA_SimpleMove(flags, from, to, piece, record) != 0)
            complete_transfer(record, TRANSFER_FAILED);
        done += piece;
    }
}

// The cache side of a list transfer, line by line, contiguous pieces merged.
u32 build_cache_list(const logical_request& request, transfer_direction direction, sg_element* list, u32 room,
                     bool& host_memory)
{
    u32 entries = 0;
    u32 left = request.block_count;
    u32 offset = request.cache.cache_block_offset;
    u32 last_adapter = NO_LINE;
    host_memory = false;
    for (u32 position = 0; position < request.cache.cache_line_count && left != 0; position++) {
        const u32 line = request.cache.cache_lines[position];
        const u32 blocks = min(left, CACHE_LINE_BLOCKS - offset);
        const bool adapter = direction == TO_CACHE || !is_read_line(line);
        const u64 address = adapter ? write_line_address(line) + u64{offset} * SECTOR_SIZE
                                    : dma_address(read_line_address(line) + u64{offset} * SECTOR_SIZE);
        const u32 kind = adapter ? (direction == TO_CACHE ? CACHE_ENTRY_TO_CACHE : CACHE_ENTRY_FROM_CACHE) : 0;
        host_memory |= !adapter;
        sg_element* previous = entries == 0 ? nullptr : &list[entries - 1];
        if (previous != nullptr && previous->address + previous->length == address &&
            (previous->extension & ~CACHE_ENTRY_LAST_ADAPTER) == kind) {
            previous->length = previous->length + blocks * SECTOR_SIZE;
        } else {
            if (entries == room) {
                UART_Print("SXCD: No room for cache SGs: avail=0x%x, logical SGs=0x%x, blocks=0x%x\n", room,
                           request.sg_count, request.block_count);
                LOCKUP(LU_REQ_INVALID_INTERNAL);
            }
            list[entries].address = address;
            list[entries].length = blocks * SECTOR_SIZE;
            list[entries].extension = kind;
            entries++;
        }
        if (adapter)
            last_adapter = entries - 1;
        left -= blocks;
        offset = 0;
    }
    if (last_adapter != NO_LINE)
        list[last_adapter].extension = list[last_adapter].extension | CACHE_ENTRY_LAST_ADAPTER;
    return entries;
}

void start_list_move(logical_request& request, transfer_direction direction)
{
    if (request.sg_count > MOST_HOST_ELEMENTS) {
        UART_Print("SXCD: Host request SG limit exceeds limit=0x%x, logical SGs=0x%x, blocks=0x%x\n",
                   MOST_HOST_ELEMENTS, request.sg_count, request.block_count);
        LOCKUP(LU_REQ_INVALID_INTERNAL);
    }
    sg_element list[CACHE_LIST_ROOM_LARGE];
    const u32 room = request.sg_count <= INLINE_SG_ELEMENTS ? CACHE_LIST_ROOM_SMALL : CACHE_LIST_ROOM_LARGE;
    bool host_memory = false;
    const u32 entries = build_cache_list(request, direction, list, room, host_memory);
    hal_status& record = request.dma_status;
    record.host_tag = host_tag_of(request);
    record.sequence_count++;
    dma_transfer_request move = {};
    move.operation = DMA_OPERATION_MOVE;
    move.total_length = request.block_count * SECTOR_SIZE;
    move.record = &record;
    if (direction == TO_CACHE) {
        move.flags = DMA_SOURCE_IS_HOST | DMA_DESTINATION_IN_ADAPTER;
        move.source_list = request.sg;
        move.source_count = static_cast<u8>(request.sg_count);
        move.destination_list = list;
        move.destination_count = static_cast<u8>(entries);
    } else {
        move.flags = DMA_DESTINATION_IS_HOST | DMA_SOURCE_IN_ADAPTER | (host_memory ? u32{DMA_SPLIT} : 0U);
        move.source_list = list;
        move.source_count = static_cast<u8>(entries);
        move.destination_list = request.sg;
        move.destination_count = static_cast<u8>(request.sg_count);
    }
    HAL_API_DMA_SendCDB(move);
}

void wait_for_record(const hal_status& record)
{
    const bool timed = IoPathVars.pms_running;
    const u32 start = timed ? HAL_API_Timer_ReadLPTimer() : 0;
    while (atomic_read(&record.sequence_count) != 0) {
        const section_pause pause; // the completion needs the section
        cpu_relax();
    }
    if (timed)
        pms_count_transfer_wait(HAL_API_Timer_ReadLPTimer() - start);
}

// Kind k's waiters, for which the completions collect lines.
bool task_waits_for(u32 kind)
{
    return (cache.task_wait_status & (inline_wait_bit(kind) | parked_bit(kind))) != 0;
}

bool signalled(u32 line, u32 count)
{
    for (u32 i = 0; i < count; i++)
        if (cache.signal_lines[i] == line)
            return true;
    return false;
}

// Starts the moves of the transfer; answers the status of a copy that the processor has already made.
u16 start_transfer(logical_request& request, transfer_direction direction, bool consecutive)
{
    const bool single = request.sg_count == 1 && (request.sg[0].address == SG_BIT_BUCKET || consecutive);
    const u32 first = request.cache.cache_lines[0];
    if (single && request.sg[0].address == SG_BIT_BUCKET)
        return 0;
    if (single && direction == FROM_CACHE && is_read_line(first)) {
        // The read cache is host memory: the processor copies at once.
        const u8* from = read_line_address(first) + u64{request.cache.cache_block_offset} * SECTOR_SIZE;
        return static_cast<u16>(
            MEM_SGHostCopy(request, dma_address(from), request.block_count * SECTOR_SIZE, 0, COPY_TO_HOST, nullptr));
    }
    if (single)
        start_single_move(request, direction);
    else
        start_list_move(request, direction);
    return 0;
}

} // namespace

u32 xfer_cache_data(logical_request& request, transfer_direction direction, bool synchronous)
{
    const bool consecutive = lines_consecutive(request);
    hal_status& record = request.dma_status;
    if (synchronous) {
        {
            const section_guard guard;
            record = {};
            record.flags = CACHE_DMA_WAIT;
            record.host_tag = host_tag_of(request);
            record.status = start_transfer(request, direction, consecutive);
        }
        wait_for_record(record);
        return record.status < TRANSFER_FAILED;
    }

    // Started, armed and queued in one stay in the section, so that no end can come between.
    const section_guard guard;
    mark_transfer_started(request, direction);
    record = {};
    record.host_tag = host_tag_of(request);
    // Armed before anything can end, so that an end within this call finds the host path still holding the request.
    SetDMACallback(request);
    if (const u16 copied = start_transfer(request, direction, consecutive); copied != 0) {
        request.status = REQUEST_FAILED;
        if (request.parent != nullptr)
            request.parent->flags |= REQUEST_FAILED;
    }
    if (atomic_read(&record.sequence_count) != 0) {
        AddLogicalTo_DMA_WaitQ(request);
    } else if (!(record.flags & CACHE_DMA_HOST_DONE)) {
        record.callback = nullptr;
        cache_logical_complete_isr(request, 0);
    }
    return 1;
}

void fill_sg_structure(logical_request& request, const u32* lines)
{
    const u32 count = request.cache.cache_line_count;
    if (request.request_type & REQ_CACHE_FILL && cache.write_part_present)
        for (u32 position = 0; position < count; position++)
            if (is_write_line(lines[position]))
                request.request_type |= REQ_MIXED_CACHE_LIST;

    u32 runs = 0;
    for (u32 position = 0; position < count; position++)
        runs += position == 0 || lines[position] != lines[position - 1] + 1;
    sg_element* list = request.simple_array;
    if (runs > INLINE_SG_ELEMENTS)
        list = static_cast<sg_element*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, runs * sizeof(sg_element)));

    const bool host_virtual = !(request.request_type & (REQ_MIXED_CACHE_LIST | REQ_CACHE_FLUSH));
    const auto address_of = [&](u32 line, u32 block) -> u64 {
        if (is_write_line(line) || !cache.read_part_present)
            return write_line_address(line) + u64{block} * SECTOR_SIZE;
        u8* place = read_line_address(line) + u64{block} * SECTOR_SIZE;
        return host_virtual ? dma_address(place) : OS_virt_to_phys(place);
    };

    u32 entries = 0;
    u32 left = request.block_count;
    u32 offset = request.cache.cache_block_offset;
    for (u32 position = 0; position < count && left != 0; position++) {
        const u32 blocks = min(left, CACHE_LINE_BLOCKS - offset);
        const u32 line = lines[position];
        if (position != 0 && line == lines[position - 1] + 1) {
            list[entries - 1].length = list[entries - 1].length + blocks * SECTOR_SIZE;
        } else {
            list[entries].address = address_of(line, offset);
            list[entries].length = blocks * SECTOR_SIZE;
            list[entries].extension = 0;
            entries++;
        }
        left -= blocks;
        offset = 0;
    }
    request.sg = list;
    request.sg_count = entries;
}

void cache_dma_complete(logical_request& request)
{
    const section_guard guard;
    const bool write = request.command == BMIC_WRITE;
    signal_list wake;
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        cache_table_entry& entry = line_entry(line);
        if (write) {
            if (entry.dma_wr_count != 0 && --entry.dma_wr_count == 0)
                usage_of(line) &= ~DMA_Wr;
            if (usage_of(line) & Dirty_) {
                // The record claims only dirty blocks whose data has landed: those of this transfer and those it
                // claimed before, while a write still in flight into the line adds its blocks when it ends. When this
                // transfer brought every dirty block of the line, the record holds just those, whatever it held
                // before: its earlier mask is read only when some dirty block came by another transfer.
                const u32 mask = request_mask_in_line(request, position);
                const u32 landed = (entry.D_bits & ~mask) == 0 ? mask : read_status_mask(line) | mask;
                write_status_mask(line, landed & entry.D_bits);
            }
        } else if (entry.dma_rd_count != 0 && --entry.dma_rd_count == 0) {
            usage_of(line) &= ~DMA_Rd;
        }
        if (task_waits_for(WAIT_HOST_WRITE) && entry.waiters[WAIT_HOST_WRITE] != 0)
            wake.add(line, SIGNAL_WRITTEN);
        if (task_waits_for(WAIT_WRITE_SPACE) && usage_of(line) == 0 && is_write_line(line))
            wake.ask(SIGNAL_WRITE_SPACE);
    }
    if (cache.dma_requests_pending != 0)
        cache.dma_requests_pending--;
    wake.send();
}

u8 wait_for_read_data(logical_request& request, u8 command)
{
    const section_guard guard;
    bool promoted = false;
    u8 result = NOTHING_IN_THE_WAY;
    for (u32 position = 0; position < request.cache.cache_line_count; position++) {
        const u32 line = request.cache.cache_lines[position];
        if (!is_real_line(line))
            continue;
        const u8 usage = usage_of(line);
        if (command == BMIC_READ && usage & DMA_Wr) {
            request.cache.cache_blocking_line = line;
            return LINE_BEING_WRITTEN;
        }
        if (!(usage & R_Lock))
            continue;
        if (!promoted) {
            prioritize_cache_physicals(request);
            promoted = true;
        }
        if (command != BMIC_WRITE_TO_MEDIA) {
            request.cache.cache_blocking_line = line;
            return LINE_BEING_FILLED;
        }
        line_entry(line).ND_bits |= request_mask_in_line(request, position);
        result = FILL_MET_BY_WRITE_TO_MEDIA;
    }
    return result;
}

void cache_inline_wait(waiter_kind kind, u32 line)
{
    const bool was_inside = in_section();
    if (!was_inside)
        OS_int_global_disable();
    cache.inline_wait_line = line;
    if (line != NO_LINE)
        line_entry(line).waiters[kind]++;
    cache.task_wait_status |= inline_wait_bit(kind);
    cache.inline_wait_total[kind]++;
    OS_int_global_enable();
    OS_event_flags_get(OS_EVENT_CACHE_WAIT);
    OS_int_global_disable();
    cache.task_wait_status &= ~inline_wait_bit(kind);
    if (line != NO_LINE && line_entry(line).waiters[kind] != 0)
        line_entry(line).waiters[kind]--;
    cache.inline_wait_line = NO_LINE;
    if (!was_inside)
        OS_int_global_enable();
}

void signal_list::add(u32 line, u8 kind)
{
    kinds |= kind;
    if (count + 1 < SIGNAL_LINES_SIZE && !signalled(line, count))
        cache.signal_lines[count++] = line;
}

void signal_list::send()
{
    if (kinds == 0)
        return;
    cache.signal_lines[count] = NO_LINE;
    signal_waiting_requests(kinds);
}

bool someone_waits_for_write_space()
{
    return task_waits_for(WAIT_WRITE_SPACE);
}

namespace {

// Inside the section: the requests parked for kind `kind` on one of the first `count` signalled lines go to the
// ready queue. True when any went.
bool move_signalled_to_ready(u32 kind, u32 count, u8 kinds)
{
    bool moved = false;
    request_queue& list = cache.retry_lists[kind];
    logical_request* previous = nullptr;
    for (logical_request* at = list.head; at != nullptr;) {
        logical_request* next = at->next_retry;
        const u32 line = at->cache.cache_blocking_line;
        if (!signalled(line, count)) {
            previous = at;
            at = next;
            continue;
        }
        logical_request& request = list.remove_after(previous);
        if (line < cache.total_cache_lines && line_entry(line).waiters[kind] != 0)
            line_entry(line).waiters[kind]--;
        if (cache.retry_counts[kind] != 0)
            cache.retry_counts[kind]--;
        if (cache.unit_info[request.unit].retry_q_len != 0)
            cache.unit_info[request.unit].retry_q_len--;
        cache.ready_queue.push_back(request);
        cache.ready_queue_depth++;
        cache.ready_moved_total++;
        cache.retries_ready |= kinds & (SIGNAL_FLUSHED | SIGNAL_FILLED | SIGNAL_WRITTEN);
        moved = true;
        at = next;
    }
    if (list.empty())
        cache.task_wait_status &= ~parked_bit(kind);
    return moved;
}

} // namespace

void signal_waiting_requests(u8 kinds)
{
    bool wake_inline = false;
    bool moved = false;
    bool wake_writer = false;
    {
        const section_guard guard;
        if (kinds & SIGNAL_WRITE_SPACE) {
            if (cache.task_wait_status & inline_wait_bit(WAIT_WRITE_SPACE))
                wake_inline = true;
            if (cache.task_wait_status & parked_bit(WAIT_WRITE_SPACE)) {
                cache.retries_ready |= RETRIES_WRITE_SPACE;
                moved = true;
            }
        }
        u32 count = 0;
        while (count < SIGNAL_LINES_SIZE && cache.signal_lines[count] != NO_LINE)
            count++;
        for (s32 kind = WAIT_HOST_WRITE; kind >= WAIT_FLUSH; kind--) {
            if (!(kinds & (1U << kind)))
                continue;
            if (cache.task_wait_status & parked_bit(kind))
                moved |= move_signalled_to_ready(static_cast<u32>(kind), count, kinds);
            break; // only the highest kind signalled
        }
        for (u32 kind = WAIT_FLUSH; kind <= WAIT_HOST_WRITE; kind++)
            if (kinds & (1U << kind) && cache.task_wait_status & inline_wait_bit(kind) &&
                signalled(cache.inline_wait_line, count))
                wake_inline = true;
        if (kinds & SIGNAL_FLUSHED && cache.letting_flush_run && !DirtyQPriorityLinesWaiting() && !cache.priority_flush)
            wake_writer = true;
    }
    if (wake_inline)
        OS_event_flags_set(OS_EVENT_CACHE_WAIT);
    else if (moved)
        wake_parse_task();
    if (wake_writer)
        OS_event_flags_set(OS_EVENT_CACHE_RETRY);
}

namespace {

// Whether what the request was found waiting for still holds. The host path looked outside this stay in the section,
// and a completion in between has signalled nobody.
bool still_in_the_way(waiter_kind reason, u32 line)
{
    const u8 usage = usage_of(line);
    switch (reason) {
    case WAIT_FLUSH:
        return (usage & (Dirty_ | F_Lock)) != 0 && !(usage & Stuck_);
    case WAIT_FILL:
        return (usage & R_Lock) != 0;
    case WAIT_HOST_WRITE:
        return (usage & DMA_Wr) != 0;
    default:
        return true;
    }
}

void make_ready(logical_request& request, waiter_kind reason)
{
    request.cache_retry_reasons |= waiter_bit(reason);
    cache.ready_queue.push_back(request);
    cache.ready_queue_depth++;
    cache.ready_moved_total++;
    cache.retries_ready |= waiter_bit(reason);
}

// Counts the request as parked for `reason`, on whichever list its caller puts it.
void count_parked(logical_request& request, cache_unit_info& unit, waiter_kind reason)
{
    cache.retry_counts[reason]++;
    cache.retry_wait_total[reason]++;
    cache.task_wait_status |= parked_bit(reason);
    unit.retry_q_len++;
    request.cache_retry_reasons |= waiter_bit(reason);
}

} // namespace

void queue_cache_retry(logical_request& request, waiter_kind reason)
{
    bool must_wait = false;
    bool wake = false;
    {
        const section_guard guard;
        cache_unit_info& unit = cache.unit_info[request.unit];
        const u32 line = request.cache.cache_blocking_line;
        if (reason == WAIT_WRITE_SPACE) {
            count_parked(request, unit, reason);
            if (request.request_type & REQ_CACHE_RETRY)
                unit.retry_q.push_front(request);
            else
                unit.retry_q.push_back(request);
            // Lines may have come free since the host path looked: the round robin takes a look then.
            if (cache.available_write_lines >= request.cache.cache_line_count) {
                cache.retries_ready |= RETRIES_WRITE_SPACE;
                wake = true;
            }
        } else if (!still_in_the_way(reason, line)) {
            make_ready(request, reason);
            wake = true;
        } else {
            count_parked(request, unit, reason);
            line_entry(line).waiters[reason]++;
            if (reason == WAIT_FILL) {
                prioritize_cache_physicals(request);
            } else if (reason == WAIT_FLUSH) {
                if (usage_of(line) & F_Lock) {
                    line_entry(line).flags |= Priority;
                    prioritize_cache_physicals(request);
                } else {
                    DirtyQPrioritize(line);
                    must_wait = true;
                }
            }
            cache.retry_lists[reason].push_back(request);
        }
    }
    if (wake)
        wake_parse_task();
    if (must_wait)
        let_flush_run();
}

void let_flush_run()
{
    cache.letting_flush_run = 1;
    OS_event_flags_get(OS_EVENT_CACHE_RETRY);
    cache.letting_flush_run = 0;
}

bool cache_retries_ready()
{
    return cache.retries_ready != 0;
}

bool cache_retry_waits_for_flush()
{
    return (cache.task_wait_status & parked_bit(WAIT_WRITE_SPACE)) != 0;
}

void cache_let_flush_run()
{
    if (!cache_retry_waits_for_flush() || cache.flush_write_reqs_pending > 15)
        return;
    cache.flash_flush_total++;
    let_flush_run();
}

namespace {

bool unit_hogging_write_cache(const cache_unit_info& unit)
{
    return unit.simple_dq_len + unit.sorted_dq_len > cache.vol_max_write_cache_lines;
}

void run_ready_queue()
{
    OS_int_global_disable();
    while (logical_request* request = cache.ready_queue.pop_front()) {
        cache.ready_queue_depth--;
        cache.ready_dispatched_total++;
        request->request_type |= REQ_CACHE_RETRY;
        OS_int_global_enable();
        execute_logical_request(*request);
        OS_int_global_disable();
    }
    cache.retries_ready &= RETRIES_WRITE_SPACE;
}

// One round over the volumes' write-space queues; false once there is nothing more to take now.
bool serve_write_space_round()
{
    const u32 volumes = cache.last_pwrite_configured_unit + 1;
    for (u32 visit = 0; visit < volumes; visit++) {
        cache.retry_next_unit =
            static_cast<u8>(cache.retry_next_unit >= cache.last_pwrite_configured_unit ? 0 : cache.retry_next_unit + 1);
        cache_unit_info& unit = cache.unit_info[cache.retry_next_unit];
        logical_request* head = unit.retry_q.head;
        if (head == nullptr)
            continue;
        if (!(head->request_type & REQ_CACHE_RETRY) && unit_hogging_write_cache(unit)) {
            head->request_type |= REQ_CACHE_RETRY;
            continue;
        }
        unit.retry_q.pop_front();
        if (unit.retry_q_len != 0)
            unit.retry_q_len--;
        if (cache.retry_counts[WAIT_WRITE_SPACE] != 0 && --cache.retry_counts[WAIT_WRITE_SPACE] == 0) {
            cache.task_wait_status &= ~parked_bit(WAIT_WRITE_SPACE);
            cache.retries_ready &= ~RETRIES_WRITE_SPACE;
        }
        head->request_type |= REQ_CACHE_RETRY;
        OS_int_global_enable();
        execute_logical_request(*head);
        OS_int_global_disable();
        if (unit.retry_q.head == head) {
            cache.retries_ready &= ~RETRIES_WRITE_SPACE;
            return false;
        }
        return true;
    }
    cache.retries_ready &= ~RETRIES_WRITE_SPACE;
    return false;
}

} // namespace

void dispatch_cache_retries()
{
    const bool was_inside = in_section();
    if (cache.retries_ready & (SIGNAL_FLUSHED | SIGNAL_FILLED | SIGNAL_WRITTEN))
        run_ready_queue();
    OS_int_global_disable();
    while (cache.retries_ready & RETRIES_WRITE_SPACE)
        if (!serve_write_space_round())
            break;
    if (!was_inside)
        OS_int_global_enable();
}

bool cache_queue_flush_retry(logical_request& request)
{
    const bool was_empty = cache.flush_retries.empty();
    cache.flush_retries.push_back(request);
    return was_empty;
}

bool cache_flush_retries_waiting()
{
    return !cache.flush_retries.empty_unlocked();
}

void dispatch_flush_retries()
{
    for (;;) {
        logical_request* request;
        {
            const section_guard guard;
            request = cache.flush_retries.pop_front();
        }
        if (request == nullptr)
            return;
        request->request_type |= REQ_RETRIED;
        const section_pause pause;
        execute_logical_request(*request);
    }
}

bool check_cache_memory_error()
{
    if (!(read_unlocked(wcxc_cache_error_status) & ECC_FAILED_AFTER_START))
        return false;
    if (cache.memory_error_handled)
        return true;
    cache.memory_error_handled = 1;
    turn_batteries_off();
    cache.cache_mem_read_error = 1;
    update_cache_status();
    if (!cache.tables_allocated || cache.bkgnd_using_cache_ram || global_ris == nullptr)
        return true;
    unit_bitmap failed{};
    for (u32 line = 0; line < cache.num_real_cache_lines; line++) {
        const cache_table_entry& entry = line_entry(line);
        if (entry.D_bits == 0 || entry.volume >= CACHE_VOLUMES)
            continue;
        failed.set(entry.volume);
    }
    for (u8 volume = 0; volume < CACHE_VOLUMES; volume++) {
        if (!failed.has(volume))
            continue;
        {
            const section_guard guard;
            global_ris->ctlr.cache_failure_map.set(volume);
        }
        change_volume_state(volume, VOLUME_FAILED);
    }
    return true;
}
