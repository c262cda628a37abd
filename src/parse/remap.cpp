// Repairs a block that a drive cannot read or write: its data are rebuilt from the unit's redundancy and secured in the
// save area of the drive's metadata, the drive is told to reassign the block, and the data are written back.
//
// The remap record of the configuration is saved before each step that a power loss could cut short, so that the next
// load finishes the repair with what was secured. A block whose data cannot be had is made unreadable for good: a later
// read fails, and never returns what the block happens to hold. Runs in the ERROR task, on its reserved requests and
// buffers, and holds the stripe of the failed request throughout.
#include "parse/remap.h"

#include "bkgnd/background.h"
#include "core/command_means.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/send.h"
#include "core/sense_info.h"
#include "core/stripe_lock.h"
#include "hal_norvik/dma.h"
#include "log/lockup.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/media_errors.h"
#include "parse/recover.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "raid/raid_api.h"
#include "ris/drive_state.h"
#include "ris/metadata.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "scsi/cdb.h"
#include "util/bits.h"
#include "wire/ata_pass_through.h"

namespace {

// The save area: list entry j keeps its block's rebuilt data in this sector of the drive's metadata, and on.
constexpr u32 REMAP_SAVE_SECTOR = 25368;
constexpr u32 SECTOR_ATTEMPTS = 3;

ris_remap_record& record()
{
    return global_ris->array_config.remap_data;
}

bool is_read(u8 opcode)
{
    return opcode == SCSI_READ_10 || opcode == SCSI_READ_16;
}

u8 read_opcode(u64 block, u32 count)
{
    return block + count > UINT32_MAX ? SCSI_READ_16 : SCSI_READ_10;
}

u8 write_opcode(u64 block, u32 count)
{
    return block + count > UINT32_MAX ? SCSI_WRITE_16 : SCSI_WRITE_10;
}

// A command of the task's own, tried up to three times while another attempt could help.
u8 run_with_attempts(u32 drive, const internal_cmd& command, physical_request& physical, logical_request& logical)
{
    const command_means means(&physical, &logical, recovery_non_xor_buffer);
    u8 result = REQUEST_FAILED;
    for (u32 attempt = 0; attempt < SECTOR_ATTEMPTS; attempt++) {
        physical.xor_read = false;
        result = means.run(drive, command);
        if (!request_failed(result) || !worth_another_attempt(physical))
            break;
    }
    return result;
}

u8 write_blocks(u32 drive, u64 block, void* data, u32 count)
{
    return run_with_attempts(
        drive, {.opcode = write_opcode(block, count), .buffer = data, .lba = block, .length = count * SECTOR_SIZE},
        *recover_physical, *recover_logical);
}

bool sata(u32 drive)
{
    return pal_device(drive).DevType == DEV_SATA;
}

} // namespace

// ---- The primitives that the regeneration of every level uses ----

bool regen_lock_stripe(physical_request& request, u8 unit, bool& locked)
{
    locked = false;
    section_guard guard;
    const unit_config& layout = *request.logical->layout;
    const stripe_lock* lock = stripe_locked_internal(request.stripe, request.stripe_length, unit, layout);
    if (lock == nullptr) {
        lock_stripe_internal(request.stripe, request.stripe_length, unit, 1, *request.logical);
        locked = true;
        return false;
    }
    if (lock->owner == request.logical)
        return false;

    // Another request is working on the range: this one waits its turn behind the queue.
    if (request.logical == recover_logical) {
        to_completion_task(request);
    } else {
        const bool was_idle = recover_q.empty();
        recover_q.push_back(request);
        if (was_idle)
            OS_event_flags_set(OS_EVENT_RECOVER);
    }
    guard.leave();
    OS_sleep(1);
    return true;
}

u8 regen_read_sector(u8 drive, u64 block, u32 byte_offset, u8 xor_multiplier)
{
    internal_cmd command = {.opcode = read_opcode(block, 1), .lba = block, .length = SECTOR_SIZE};
    if (xor_multiplier == 0) {
        command.buffer = recovery_buffer_address + byte_offset;
        return run_with_attempts(drive, command, *recover_physical, *recover_logical);
    }
    command.buffer = recovery_read_address;
    command.param = PARAM_XOR_READ;
    command.xor_multiplier = xor_multiplier;
    const command_means means(recover_physical, recover_logical, recovery_non_xor_buffer);
    u8 result = REQUEST_FAILED;
    for (u32 attempt = 0; attempt < SECTOR_ATTEMPTS; attempt++) {
        recover_physical->xor_read = false;
        recover_physical->parity_buffer_address = dma_address(recovery_buffer_address + byte_offset);
        result = means.run(drive, command);
        if (!request_failed(result) || !worth_another_attempt(*recover_physical))
            break;
    }
    return result;
}

u8 regen_write_sector(u8 drive, u64 block, u32 /*unused*/)
{
    return write_blocks(drive, block, recovery_buffer_address, 1);
}

bool is_block_in_write_sequence(u32 drive, u64 block, physical_request& chain, u64& host_address)
{
    return write_holding_block(drive, block, chain, host_address) != nullptr;
}

physical_request* write_holding_block(u32 drive, u64 block, physical_request& chain, u64& host_address)
{
    host_address = 0;
    for (physical_request* request = &chain; request != nullptr; request = request->next_request) {
        if (request->drive == request->parity_drive) {
            UART_Print("IBIWS: Drive is a parity drive!\n");
            LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
        }
        const u8 opcode = request->cdb[0];
        if (request->operation_type != DISK_OPERATION || (drive != NO_DRIVE && request->drive != drive) ||
            (opcode != SCSI_WRITE_10 && opcode != SCSI_WRITE_16))
            continue;
        const cdb_range range = scsi_cdb_to_lba(request->cdb);
        if (block - range.block >= range.count)
            continue;

        u64 offset = (block - range.block) * SECTOR_SIZE;
        physical_transfer& transfer = request->transfer;
        for (u32 i = 0; i < transfer.sg_count; i++) {
            const sg_element& element = transfer.element(i);
            if (offset >= element.length) {
                offset -= element.length;
                continue;
            }
            if (offset + SECTOR_SIZE > element.length) {
                UART_Print("IBIWS: Unexpected S/G list, lreq=0x%p, sg_count=%u\n", request->logical, transfer.sg_count);
                LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
            }
            host_address = element.address + offset;
            return request;
        }
        UART_Print("IBIWS: Unexpected S/G list, lreq=0x%p, sg_count=%u\n", request->logical, transfer.sg_count);
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    }
    return nullptr;
}

// ---- Marking a block bad for good ----

namespace {

// WRITE LONG's flags of the 10-byte form; the 16-byte form carries its service action in the same byte.
constexpr u8 WR_UNCOR = WRITE_LONG_UNCORRECTABLE;
constexpr u8 COR_DIS = WRITE_LONG_NO_CORRECTION;
constexpr u32 SATA_LONG_SECTOR = 520;
constexpr u32 LONG_SECTOR_BUFFER = 2 * SECTOR_SIZE;
constexpr u32 MARKING_ROUNDS = 2;
constexpr u32 DEFAULT_INVERTED_START = 64;
constexpr u32 DEFAULT_INVERTED_SPAN = 255;

struct marking {
    u32 drive;
    u64 block;
    u32 span;
    u64 start;
    logical_request& logical;
    physical_request& physical;
    u8* buffer;

    bool on_sata = sata(drive);
    u8 inquiry = drive_params[drive].ext_inq_support_flags;
    bool write_uncorrectable = on_sata || (inquiry & EXT_INQ_WRITE_UNCORRECTABLE) != 0;
    bool correction_disable = on_sata || (inquiry & (EXT_INQ_WRITE_UNCORRECTABLE | EXT_INQ_CORRECTION_DISABLE)) ==
                                             (EXT_INQ_WRITE_UNCORRECTABLE | EXT_INQ_CORRECTION_DISABLE);
    bool verify = span == 0 || (!on_sata && write_uncorrectable);
    bool still_readable = false; // the last verification read the block
    bool write_failed = false;   // the last WRITE LONG that only marks the block

    u8 run(const internal_cmd& command) const { return run_with_attempts(drive, command, physical, logical); }
};

internal_cmd write_long(const marking& mark, u8 flags, u32 length)
{
    const bool long_form = mark.block + divide_up(length, SECTOR_SIZE) > UINT32_MAX;
    if (long_form)
        return {.opcode = SCSI_SERVICE_ACTION_OUT_16,
                .param = static_cast<u8>(flags | SERVICE_WRITE_LONG_16),
                .buffer = length != 0 ? mark.buffer : nullptr,
                .lba = mark.block,
                .length = length};
    return {.opcode = SCSI_WRITE_LONG_10,
            .param = flags,
            .buffer = length != 0 ? mark.buffer : nullptr,
            .lba = mark.block,
            .length = length};
}

// A read of the block that is to fail now, kept out of the media error log. 0 when it failed: the block is marked.
u8 verify_marking(marking& mark)
{
    const u32 saved_type = mark.logical.request_type;
    mark.logical.request_type = REQ_NO_RECOVERY;
    const command_means means(&mark.physical, &mark.logical, mark.buffer);
    mark.physical.xor_read = false;
    const u8 result = means.run(mark.drive, {.opcode = read_opcode(mark.block, 1),
                                             .param = PARAM_KEEP_REQUEST_TYPE,
                                             .buffer = mark.buffer,
                                             .lba = mark.block,
                                             .length = SECTOR_SIZE});
    mark.logical.request_type = saved_type;
    if (!request_failed(result)) {
        mark.still_readable = true;
        return REQUEST_FAILED;
    }
    const sense_info sense = get_sense_info(mark.physical);
    if (!sense.information_valid)
        UART_Print("MBP: No INFO data from D%03u when reading known URE block!\n", mark.drive);
    else if (sense.information != mark.block)
        UART_Print("MBP: D%03u reported wrong URE LBA, marked=0x%llX info=0x%llX!\n", mark.drive, mark.block,
                   sense.information);
    mark.still_readable = false;
    return REQUEST_GOOD;
}

u8 after_write(marking& mark, u8 result)
{
    if (request_failed(result))
        return result;
    return mark.verify ? verify_marking(mark) : u8{REQUEST_GOOD};
}

bool rejected_field(const physical_request& physical)
{
    const sense_info sense = get_sense_info(physical);
    return sense.key == SENSE_ILLEGAL_REQUEST && sense.asc == ASC_INVALID_FIELD_IN_CDB;
}

// WRITE LONG that only tells the drive to treat the block as uncorrectable.
u8 mark_uncorrectable(marking& mark)
{
    const u32 length = mark.on_sata ? SATA_LONG_SECTOR : 0;
    const command_means means(&mark.physical, &mark.logical, mark.buffer);
    u8 result = REQUEST_FAILED;
    if (mark.correction_disable) {
        result = means.run(mark.drive, write_long(mark, COR_DIS | WR_UNCOR, length));
        if (mark.on_sata || request_failed(result) || rejected_field(mark.physical))
            result = mark.on_sata ? result : means.run(mark.drive, write_long(mark, WR_UNCOR, length));
    } else {
        result = means.run(mark.drive, write_long(mark, WR_UNCOR, length));
    }
    mark.write_failed = request_failed(result);
    return after_write(mark, result);
}

// The bytes that READ LONG answers, the data and the drive's check bytes; 0 when it failed.
u32 read_long_sector(marking& mark, bool& unsupported)
{
    u32 length = LONG_SECTOR_BUFFER;
    unsupported = false;
    for (u32 attempt = 0; attempt < SECTOR_ATTEMPTS; attempt++) {
        const u8 result =
            mark.run({.opcode = SCSI_READ_LONG_10, .buffer = mark.buffer, .lba = mark.block, .length = length});
        if (!request_failed(result))
            return length;
        const sense_info sense = get_sense_info(mark.physical);
        const bool wrong_length = sense.key == SENSE_ILLEGAL_REQUEST && sense.asc == ASC_INVALID_FIELD_IN_CDB &&
                                  (mark.physical.iop_sense.fixed.key & SENSE_INCORRECT_LENGTH) != 0 &&
                                  sense.information_valid;
        if (wrong_length && sense.information < length) {
            length -= static_cast<u32>(sense.information);
            continue;
        }
        if (sense.key == SENSE_ILLEGAL_REQUEST) {
            unsupported = true;
            return 0;
        }
        if (sense.key == SENSE_MEDIUM_ERROR && remappable_media_error(sense.asc))
            continue;
        return 0;
    }
    return 0;
}

// Reads the long sector, spoils the data that its check bytes protect, and writes it back.
u8 corrupt_long_sector(marking& mark)
{
    bool unsupported = false;
    const u32 length = read_long_sector(mark, unsupported);
    if (unsupported) {
        mark.verify = true;
        return after_write(mark, mark.run(write_long(mark, WR_UNCOR, 0)));
    }
    if (length == 0)
        return REQUEST_FAILED;

    const u64 first = mark.span != 0 ? mark.start : DEFAULT_INVERTED_START;
    const u64 span = mark.span != 0 ? mark.span : DEFAULT_INVERTED_SPAN;
    for (u64 i = first; i < first + span && i < length; i++)
        mark.buffer[i] = static_cast<u8>(~mark.buffer[i]);
    return after_write(mark, mark.run(write_long(mark, 0, length)));
}

u8 marking_round(marking& mark)
{
    u8 result = REQUEST_FAILED;
    if (mark.write_uncorrectable) {
        result = mark_uncorrectable(mark);
        if (!mark.write_failed || mark.on_sata)
            return result;
    }
    if (mark.block + 1 > UINT32_MAX)
        return result;
    return corrupt_long_sector(mark);
}

} // namespace

u8 mark_bad_permanently(u32 drive, u64 block, u32 span, u64 start, logical_request& logical, physical_request& request,
                        u8* buffer)
{
    if (drive >= MAX_DRIVES)
        return REQUEST_FAILED;
    const u8 type = pal_device(drive).DevType;
    if (type != DEV_PARALLEL_SCSI && type != DEV_SATA && type != DEV_SAS)
        return REQUEST_FAILED;
    if (marked_bad_block(drive, block))
        return REQUEST_GOOD;

    UART_Print("mark_bad_p: Drive=D%03u bad_block=0x%llX...\n", drive, block);
    mp_add(drive, MP_BLOCKS_MARKED_BAD, 1);
    marking mark = {.drive = drive,
                    .block = block,
                    .span = span,
                    .start = start,
                    .logical = logical,
                    .physical = request,
                    .buffer = buffer};
    if (mark.on_sata) {
        for (u32 i = 0; i < SATA_LONG_SECTOR; i++)
            buffer[i] = static_cast<u8>(i);
    }

    u8 result = REQUEST_FAILED;
    for (u32 round = 0; round < MARKING_ROUNDS && result != REQUEST_GOOD; round++)
        result = marking_round(mark);

    if (result == REQUEST_GOOD && span == 0)
        log_bad_block(drive, block, block, 1, MEF_MARKED_BAD_PERMANENTLY);
    return result == REQUEST_GOOD ? REQUEST_GOOD : REQUEST_FAILED;
}

u8 mark_ure(u32 drive, u64 block)
{
    if (drive >= MAX_DRIVES || !drive_params[drive].drive_present)
        return REQUEST_FAILED;
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(LONG_SECTOR_BUFFER / SECTOR_SIZE, &desc, 1);
    const bool suspends = current_task_id() != BKGND_TASK;
    if (suspends)
        background_suspend();
    logical_request& logical = alloc_logical_request();
    physical_request& physical = alloc_physical_request();

    const u8 result = mark_bad_permanently(drive, block, DEFAULT_INVERTED_SPAN, 0, logical, physical, buffer);

    free_physical_request(physical);
    free_logical_request(logical);
    if (suspends)
        background_resume();
    XRRAM_Free(desc);
    return result;
}

// ---- The remap ----

namespace {

enum : u8 {
    REMAP_OPEN = 3, // the loop goes on
};

struct remap {
    u8 opcode;
    unit_config& layout;
    u64 first_block;
    u64 last_block;
    u8 parity_group;

    u8 drive = record().drive;
    bool reading = is_read(opcode);
    bool wide_list = drive_params[drive].drive_blocks > u64{UINT32_MAX} + 1;
    u32 listed = record().count != 0 ? record().count : 1;
    u64 current = reading ? record().rewrite_blocks[listed - 1] : NO_REMAP_DATA;
    u8 result = REMAP_OPEN;
    u8 reassign_status = REQUEST_GOOD;

    // The whole physical block was rebuilt: it goes back in one write.
    bool whole_physical_block = false;
    u64 physical_first = 0;
    u32 physical_sectors = 1;
};

u32 sectors_per_physical_block(u32 drive)
{
    return 1U << drive_params[drive].physical_block_size_shift_factor;
}

// Rebuilds the physical block around the current one, when the drive's physical blocks are small enough for the
// buffer. The outcome is that of the level's regeneration, or REQUEST_FAILED when there was none to try.
u8 rebuild_physical_block(remap& job)
{
    const u32 sectors = sectors_per_physical_block(job.drive);
    if (sectors <= 1 || sectors * SECTOR_SIZE > 2 * SECTOR_SIZE || ure_physical_block_request == nullptr ||
        ure_physical_block_buffer == nullptr)
        return REQUEST_FAILED;

    const u64 first = job.current / sectors * sectors;
    physical_request& request = *ure_physical_block_request;
    sanitize_physical(request);
    fill_physical_request(request, {.originator_code = ORIG_INTERNAL_COMMAND,
                                    .logical = recover_logical,
                                    .drive = job.drive,
                                    .actual_drive = job.drive,
                                    .parity_group_number = job.parity_group,
                                    .block = first});
    request.transfer.set_buffer(ure_physical_block_buffer, sectors * SECTOR_SIZE);
    build_cdb(first + sectors > UINT32_MAX ? SCSI_READ_16 : SCSI_READ_10, request, first, sectors, TRANSFER_IN);
    recover_logical->unit = record().unit;
    recover_logical->layout = &job.layout;
    recover_logical->request_type = REQ_RECOVERY;

    bool write_failed_on_member = false;
    raid_api[job.layout.ft_mode].regen_logical_request(request, record().unit, job.layout, write_failed_on_member);
    if (request.driver_status < (REQUEST_RECOVERED | REQUEST_NOTE)) {
        vmk_Memcpy(recovery_buffer_address, ure_physical_block_buffer + (job.current - first) * SECTOR_SIZE,
                   SECTOR_SIZE);
        job.whole_physical_block = true;
        job.physical_first = first;
        job.physical_sectors = sectors;
    }
    return request.driver_status;
}

// Rebuilds the current block into the recovery buffer and keeps it in the save area. False when that failed.
bool secure_current_block(remap& job)
{
    u8 status = regen_read_sector(job.drive, job.current, 0, 0);
    if (request_failed(status)) {
        status = rebuild_physical_block(job);
        if (request_failed(status))
            status = raid_api[job.layout.ft_mode].regen_sector(job.drive, job.current, job.parity_group, job.layout,
                                                               nullptr);
    }
    if (request_failed(status) ||
        request_failed(metadata_write(job.drive, REMAP_SAVE_SECTOR - 1 + job.listed, SECTOR_SIZE,
                                      recovery_buffer_address, recover_physical, recover_logical, 0)))
        return false;

    {
        section_guard guard;
        record().count = static_cast<u16>(job.listed);
    }
    save_ris();
    return true;
}

// The parameter list of REASSIGN BLOCKS, from the record's sorted list. Answers its length in bytes.
u32 build_reassign_list(const remap& job)
{
    u8* list = recovery_non_xor_buffer;
    const u32 entry = job.wide_list ? sizeof(u64) : sizeof(u32);
    auto& header = view_as<reassign_list_header>(list);
    header = {};
    header.length = static_cast<u16>(job.listed * entry);
    for (u32 i = 0; i < job.listed; i++) {
        u8* at = list + sizeof(reassign_list_header) + i * entry;
        if (job.wide_list)
            view_as<be<u64>>(at) = record().bad_blocks[i];
        else
            view_as<be<u32>>(at) = static_cast<u32>(record().bad_blocks[i]);
    }
    return sizeof(reassign_list_header) + job.listed * entry;
}

// Lists a further bad block that REASSIGN BLOCKS has met, keeping the list in ascending order.
void list_further_block(remap& job, u64 block)
{
    section_guard guard;
    ris_remap_record& list = record();
    list.rewrite_blocks[job.listed] = job.reading ? block : NO_REMAP_DATA;
    u32 at = 0;
    for (; at < job.listed; at++) {
        if (list.bad_blocks[at] == block) {
            job.result = REMAP_FAILED;
            return;
        }
        if (list.bad_blocks[at] > block)
            break;
        UART_Print("FAILED: pblock regen request D%03u block=0x%llX bad_block=0x%llx count=%u status=%08X\n", job.drive,
                   job.physical_first, block, job.physical_sectors, job.reassign_status);
        job.reassign_status = REQUEST_FAILED;
        job.whole_physical_block = false;
    }
    for (u32 i = job.listed; i > at; i--)
        list.bad_blocks[i] = list.bad_blocks[i - 1];
    list.bad_blocks[at] = block;
    job.listed++;
    job.current = list.rewrite_blocks[job.listed - 1];
}

// Tells the drive to reassign the listed blocks; it may name a further bad block instead.
void reassign(remap& job)
{
    if (sata(job.drive)) { // the drive reassigns a block when it is written
        job.reassign_status = REQUEST_GOOD;
        job.result = REMAP_DONE;
        return;
    }
    const u32 length = build_reassign_list(job);
    const command_means means(recover_physical, recover_logical, recovery_non_xor_buffer);
    job.reassign_status = means.run(job.drive, {.opcode = SCSI_REASSIGN_BLOCKS,
                                                .param = job.wide_list ? u8{REASSIGN_LONG_LBA} : u8{0},
                                                .buffer = recovery_non_xor_buffer,
                                                .length = length});
    if (!request_failed(job.reassign_status)) {
        job.result = REMAP_DONE;
        return;
    }

    const sense_info sense = get_sense_info(*recover_physical);
    if (sense.key != SENSE_MEDIUM_ERROR || !remappable_media_error(sense.asc) || !sense.information_valid ||
        job.listed == MAX_REMAP_BLOCKS) {
        job.result = REMAP_FAILED;
        return;
    }
    const u64 block = sense.information;
    if (block < job.first_block || block > job.last_block) {
        job.result = REMAP_FAILED;
        return;
    }
    delete_media_errors(job.drive, block, 1);
    list_further_block(job, block);
}

// Writes the saved data of entry j back to its block, or makes the block unreadable. True when the data went back.
bool write_back_entry(const remap& job, u32 j, bool& marked)
{
    const u64 block = record().rewrite_blocks[j];
    marked = false;
    if (!request_failed(metadata_read(job.drive, REMAP_SAVE_SECTOR + j, SECTOR_SIZE, recovery_buffer_address,
                                      recover_physical, recover_logical, 0)) &&
        !request_failed(write_blocks(job.drive, block, recovery_buffer_address, 1)))
        return true;
    marked = mark_bad_permanently(job.drive, block, 0, 0, *recover_logical, *recover_physical,
                                  recovery_non_xor_buffer) == REQUEST_GOOD;
    return false;
}

// Only the entries whose data were saved have anything to write back.
bool write_back_saved(const remap& job)
{
    bool all = true;
    for (u32 j = 0; j < record().count; j++) {
        bool marked = false;
        if (record().rewrite_blocks[j] != NO_REMAP_DATA && !write_back_entry(job, j, marked))
            all = false;
    }
    return all;
}

void end_remap()
{
    {
        section_guard guard;
        record().in_progress = 0;
    }
    save_ris();
}

remap_result finish_done(remap& job)
{
    bool good = true;
    if (job.whole_physical_block)
        good = !request_failed(
            write_blocks(job.drive, job.physical_first, ure_physical_block_buffer, job.physical_sectors));
    else if (!request_failed(job.reassign_status))
        good = write_back_saved(job);
    if (!good) {
        end_remap();
        return REMAP_FAILED;
    }
    {
        section_guard guard;
        record().in_progress = 0;
        record().remapped_blocks[job.drive] = static_cast<u16>(record().remapped_blocks[job.drive] + job.listed);
    }
    save_ris();
    return REMAP_DONE;
}

// The current block's data could not be had: what was secured goes back, and the rest stays unreadable.
remap_result finish_unfixable(remap& job)
{
    bool last_good = true;
    for (u32 j = 0; j < record().count; j++) {
        if (record().rewrite_blocks[j] == NO_REMAP_DATA)
            continue;
        bool marked = false;
        last_good = write_back_entry(job, j, marked) || marked;
    }
    mark_media_error_unfixable(job.drive, job.current);
    end_remap();
    return last_good ? REMAP_MARKED_BAD : REMAP_FAILED;
}

} // namespace

remap_result remap_listed_sectors(u8 opcode, unit_config& layout, u64 first_block, u64 last_block, u8 parity_group)
{
    remap job = {.opcode = opcode,
                 .layout = layout,
                 .first_block = first_block,
                 .last_block = last_block,
                 .parity_group = parity_group};
    bool resumed = record().count != 0; // its data were saved before
    while (job.listed <= MAX_REMAP_BLOCKS && job.result == REMAP_OPEN) {
        if (!resumed && job.current != NO_REMAP_DATA && !secure_current_block(job))
            return finish_unfixable(job);
        resumed = false;
        reassign(job);
    }
    if (job.result == REMAP_DONE)
        return finish_done(job);
    end_remap();
    return REMAP_FAILED;
}

void finish_remap()
{
    ris_remap_record& remap = record();
    const u8 unit = remap.unit;
    const u8 drive = remap.drive;
    unit_config* layout = nullptr;
    if (unit < MAX_UNITS && drive < MAX_DRIVES) {
        if (remap.uses_pre_expansion_layout != 0)
            layout = drive_in_old_unit(drive, unit) ? &pre_expansion_layout(unit) : nullptr;
        else
            layout = drive_in_unit(drive, unit) ? &current_layout(unit) : nullptr;
    }
    const u8 group = layout != nullptr ? map_drive_to_parity_group(drive, *layout) : NO_PARITY_GROUP;
    if (layout == nullptr || !drive_params[drive].drive_present || group == NO_PARITY_GROUP) {
        end_remap();
        return;
    }

    const u64 last = layout->drive_offset + layout->blocks_per_drive - 1;
    if (remap_listed_sectors(SCSI_READ_10, *layout, layout->drive_offset, last, group) == REMAP_FAILED) {
        mp_add(drive, MP_REMAPPED_BLOCKS, 1);
        fail_drive(drive, recover_physical, DRIVE_FAIL_RESUMED_REMAP);
    }
}
