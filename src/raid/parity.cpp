// Parity arithmetic outside the mapping path: host data into a parity buffer, and the regeneration of a failed read
// from the other members of its row, which runs in the ERROR task on the reserved recovery requests and buffers.
#include "raid/parity.h"

#include "core/completion.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/schedule.h"
#include "core/send.h"
#include "core/sense_info.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "log/log.h"
#include "os/task_id.h"
#include "parse/recover.h"
#include "raid/geometry.h"
#include "raid/raid51.h"
#include "resource/hal_status.h"
#include "ris/queries.h"
#include "util/bits.h"
#include "wire/ris.h"

namespace {

// A move by the engine or the processor, waited for. Answers its status bits.
u16 move_now(u32 flags, const void* source, void* destination, u32 length)
{
    hal_status record = {};
    record.sequence_count = 1;
    if (HAL_API_DMA_SimpleMove(flags | DMA_WAIT, dma_address(source), dma_address(destination), length, record) != 0)
        return TRANSFER_FAILED;
    return record.status;
}

// The member's replacement, unless only the member itself works.
u8 serving_drive(const unit_config& layout, u8 member)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    return !drive_ok(layout, member) || drive_ok(layout, replacement) ? replacement : member;
}

u8 position_in_list(const unit_config& layout, u8 drive)
{
    for (u32 i = 0; i < layout.physical_drive_count; i++) {
        if (layout.drive_list[i] == drive || read_unlocked(layout.replacement_map[layout.drive_list[i]]) == drive)
            return static_cast<u8>(i);
    }
    return NOT_IN_ROW_ROLE;
}

// A drive error is one that a drive reported. A request that the firmware failed without sending it, because its
// member is known to be lost, had none.
bool had_drive_error(const physical_request& request)
{
    return request.iop_error != IOP_OK && request.iop_error != IOP_FAILED_BY_FIRMWARE;
}

// Builds one source read of the regeneration in a reserved request.
physical_request& source_read(const physical_request& failed, u32 index, u8 drive, u32 blocks, u8* destination)
{
    physical_request& read = *regen_request[index];
    sanitize_physical(read);
    fill_physical_request(read, {.originator_code = ORIG_INTERNAL_COMMAND,
                                 .logical = recover_logical,
                                 .drive = drive,
                                 .actual_drive = drive,
                                 .parity_group_number = failed.parity_group_number,
                                 .block = failed.block,
                                 .stripe = failed.stripe,
                                 .stripe_length = failed.stripe_length});
    read.parity_drive = failed.parity_drive;
    build_cdb(SCSI_READ_10, read, failed.block, blocks, TRANSFER_FOR_XOR);
    read.transfer.set_buffer(recovery_read_address + u64{index} * blocks * SECTOR_SIZE, blocks * SECTOR_SIZE);
    read.transfer.buffer_size = blocks;
    read.xor_read = destination != nullptr;
    read.parity_buffer_address = dma_address(destination);
    return read;
}

// Runs the chain of `count` reserved requests under `recover_logical` and waits for it. True when all went well.
bool run_sources(const physical_request& failed, const unit_config& layout, u32 count)
{
    logical_request& logical = *recover_logical;
    logical.status = 0;
    logical.physical_count = count;
    logical.unit = failed.logical->unit;
    logical.request_type = failed.logical->request_type | REQ_RECOVERY;
    logical.wake_id = ERROR_TASK;
    logical.layout = const_cast<unit_config*>(&layout);
    for (u32 j = 0; j + 1 < count; j++)
        regen_request[j]->next_request = regen_request[j + 1];
    regen_request[count - 1]->next_request = nullptr;

    schedule_drive_request(*regen_request[0], false);
    suspend_until_complete();

    bool good = true;
    for (u32 j = 0; j < count; j++) {
        const physical_request& read = *regen_request[j];
        if (!request_succeeded(read.driver_status)) {
            good = false;
            if (has_sense_data(read) && get_sense_info(read).key == SENSE_MEDIUM_ERROR)
                recover_status |= RECOVER_MET_MEDIUM_ERROR;
        }
    }
    return good;
}

// The regenerated data to the host, from the recovery buffer.
void deliver_to_host(physical_request& request, u32 blocks)
{
    const u32 bytes = blocks * SECTOR_SIZE;
    physical_transfer& transfer = request.transfer;
    if (transfer.host_sg_flags != 0 || transfer.sg_count != 1)
        MEM_SGHostCopy(*request.logical, dma_address(recovery_buffer_address), bytes, transfer.sg_offset, COPY_TO_HOST,
                       nullptr);
    else
        move_now(0, recovery_buffer_address, dma_pointer(transfer.sg[0].address), bytes);
}

// The member whose data a mirror read stands for, and the copy that would serve it instead.
bool reread_from_mirror(physical_request& request, const unit_config& layout, u32 blocks)
{
    const u8 mirror = drive_to_mirror_without_spare(request.drive, layout);
    if (mirror == NO_MIRROR)
        return false;
    const u8 drive = serving_drive(layout, mirror);
    if (!drive_holds_data(layout, drive) || drive == request.actual_drive)
        return false;
    physical_request& read = source_read(request, 0, mirror, blocks, nullptr);
    read.actual_drive = drive;
    read.transfer.set_buffer(recovery_buffer_address, blocks * SECTOR_SIZE);
    return run_sources(request, layout, 1);
}

// The member whose data the read stood for has none to give: its drive has left, or the drive serving it is not yet
// rebuilt there, for which the firmware failed the read. Waiting helps neither: the write that needs the read holds
// the row, and a rebuild may be waiting for that write, as for the flush of what a start restored.
bool member_holds_nothing_here(const physical_request& request, const unit_config& layout)
{
    return !drive_params[request.actual_drive].drive_present || !drive_ok(layout, request.actual_drive);
}

// A pending write of the sequence would put down parity computed from a source that could not be read.
void hold_back_sequence_write(physical_request& request)
{
    physical_request* write = request.sequence;
    if (write == nullptr || write == &request || write->cdb[0] != SCSI_WRITE_10)
        return;
    write->operation_type = RECOVER_OPERATION;
    UART_Print("RRP: URE overwrite handling triggered\n");
}

} // namespace

void sg_xor(physical_request& write, u32 blocks, u8* staging, u8* parity, bool first)
{
    // The host's pages are read once. The data write takes the staging copy, and the parity is made from that copy,
    // never from the pages again, which the host may change before the drives have the data.
    copy_from_host_into_two(*write.logical, staging, parity, blocks * SECTOR_SIZE, write.transfer.sg_offset, !first);
}

void complete_zero_check(physical_request& request)
{
    request.driver_status = request.wcxc_transfer_status.status < 2 ? REQUEST_GOOD : REQUEST_FAILED;
    to_completion_task(request);
}

namespace {

// RAID 5+1 serves a failed host read from the other copy, unless the read was itself the source of a regeneration
// that a drive failed.
bool recovered_from_mirror(physical_request& request, const unit_config& layout, u32 blocks)
{
    const bool for_xor = (request.transfer.flags & TRANSFER_FOR_XOR) != 0;
    if (layout.ft_mode != FT_RAID51 || !is_drive_read(request) || request.originator_code != ORIG_HOST_IO ||
        (for_xor && had_drive_error(request)) || !reread_from_mirror(request, layout, blocks))
        return false;
    if (for_xor)
        move_now(0, recovery_buffer_address, request.transfer.buffer(), blocks * SECTOR_SIZE);
    else
        deliver_to_host(request, blocks);
    return true;
}

// A write to a member known to be lost is recovered while the unit lives: the row's parity carries its data.
void settle_failed_write(physical_request& request, const unit_config& layout, bool& write_failed_on_member)
{
    if (volume_state_unlocked(layout) != VOLUME_FAILED &&
        drive_state_unlocked(layout, request.actual_drive) == DRIVE_FAILED) {
        request.driver_status = REQUEST_RECOVERED;
        return;
    }
    write_failed_on_member = true;
    request.driver_status = REQUEST_FAILED;
}

// Builds one read of every other member of the failed one's row: the group, or for RAID 5+1 one copy and its mirror.
// False when one of them cannot serve; `count` is the number built.
bool build_source_reads(const physical_request& request, const unit_config& layout, u32 blocks, u8* destination,
                        u32& count)
{
    const bool raid51 = layout.ft_mode == FT_RAID51;
    const u32 width = rotation_drives(layout);
    const u8 failed_position = position_in_list(layout, request.drive);
    const u32 half = layout.physical_drive_count / 2U;
    const u32 own_position = raid51 && failed_position >= half ? failed_position - half : failed_position;
    const u32 base = raid51 ? 0 : own_position / width * width;

    count = 0;
    for (u32 i = base; i < base + width; i++) {
        if (i == own_position)
            continue;
        u8 member = layout.drive_list[i];
        if (raid51)
            member = drive_to_regen_source(member, layout);
        const u8 drive = member == NO_MIRROR ? NO_MIRROR : serving_drive(layout, member);
        if (drive == NO_MIRROR || !drive_holds_data(layout, drive))
            return false;
        physical_request& read = source_read(request, count, member, blocks, destination);
        read.actual_drive = drive;
        count++;
    }
    return true;
}

// RAID 5+1 holds every source twice: the sources that failed are to be read from their other copies. False when one
// of them has no other copy that works.
bool turn_failed_sources_to_mirrors(const unit_config& layout, u32 count)
{
    if (layout.ft_mode != FT_RAID51)
        return false;
    for (u32 j = 0; j < count; j++) {
        const physical_request& read = *regen_request[j];
        if (request_succeeded(read.driver_status))
            continue;
        const u8 mirror = drive_to_mirror_without_spare(read.drive, layout);
        if (mirror == NO_MIRROR || !drive_holds_data(layout, serving_drive(layout, mirror)))
            return false;
    }
    for (u32 j = 0; j < count; j++) {
        physical_request& read = *regen_request[j];
        if (request_succeeded(read.driver_status))
            continue;
        read.drive = drive_to_mirror_without_spare(read.drive, layout);
        read.actual_drive = serving_drive(layout, read.drive);
    }
    return true;
}

// A source that a drive failed is judged as any drive's failed read is: retried, reset, and the drive failed once
// beyond help. Else a member that times out would be reset and asked again at every regeneration, each one waiting out
// its time-out, while the unit went on as if that member held its data, or as if only the member's other copy could
// serve. What a retry reads is not used: another pass reads every source again.
void judge_failed_sources(const unit_config& layout, u32 count)
{
    for (u32 j = 0; j < count; j++) {
        physical_request& read = *regen_request[j];
        if (!request_succeeded(read.driver_status) && had_drive_error(read))
            process_errors(read, &layout, *recover_physical);
    }
}

// XORs the sources into the zeroed destination, as often as `attempts` allows until one pass is good. A pass that
// reads the failed sources from their other copies, once, is no retry of the same.
bool xor_sources(const physical_request& request, const unit_config& layout, u32 blocks, u8* destination, u32 count,
                 u32 attempts)
{
    bool other_copies_tried = false;
    while (attempts > 0) {
        hal_status fill = {};
        fill.sequence_count = 1;
        XOR_ZeroFill(destination, blocks * SECTOR_SIZE, fill, DMA_WAIT);
        for (u32 j = 0; j < count; j++) {
            regen_request[j]->xor_read = true;
            regen_request[j]->driver_status = REQUEST_GOOD;
            regen_request[j]->iop_error = IOP_OK;
        }
        if (run_sources(request, layout, count))
            return true;
        judge_failed_sources(layout, count);
        if (!other_copies_tried && turn_failed_sources_to_mirrors(layout, count))
            other_copies_tried = true;
        else
            attempts--;
    }
    return false;
}

} // namespace

void regen_request_parity(physical_request& request, u8 /*unit*/, unit_config& layout, bool& write_failed_on_member)
{
    const u32 blocks = get_block_count(request);
    if (recovered_from_mirror(request, layout, blocks)) {
        request.driver_status = REQUEST_RECOVERED;
        return;
    }
    if (is_drive_write(request)) {
        settle_failed_write(request, layout, write_failed_on_member);
        return;
    }
    if (!is_drive_read(request)) {
        request.driver_status = REQUEST_FAILED;
        return;
    }

    const u32 data_strips = layout.primary_drive_count;
    if (blocks * data_strips > recovery_read_buffer_size) {
        UART_Print("RRP: Insufficient recovery buffer size for RAID 5 regen! (%u > %u)\n", blocks * data_strips,
                   recovery_read_buffer_size);
        request.driver_status = REQUEST_FAILED;
        return;
    }
    const bool into_own = (request.transfer.flags & TRANSFER_FOR_XOR) != 0;
    if ((into_own && had_drive_error(request)) || position_in_list(layout, request.drive) == NOT_IN_ROW_ROLE ||
        blocks == 0) {
        request.driver_status = REQUEST_FAILED;
        return;
    }

    // A host read may try its sources twice; a regeneration that is itself a source has one go.
    u8* destination = into_own ? request.transfer.buffer() : recovery_buffer_address;
    u32 count = 0;
    if (!build_source_reads(request, layout, blocks, destination, count) ||
        !xor_sources(request, layout, blocks, destination, count, into_own ? 1 : 2)) {
        request.driver_status = REQUEST_FAILED;
        if (!had_drive_error(request) && member_holds_nothing_here(request, layout))
            hold_back_sequence_write(request);
        return;
    }
    if (!into_own)
        deliver_to_host(request, blocks);
    request.driver_status = REQUEST_RECOVERED;
}
