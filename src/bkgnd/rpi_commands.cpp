// The commands that zero a drive's range, UNMAP, WRITE SAME or plain writes of zeros, and the background pass that
// starts them, fails the drives whose command failed and stores the restart points.
#include "bkgnd/rpi.h"
#include "bkgnd/rpi_internal.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/internal_command.h"
#include "hal_norvik/dma.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/ris.h"

namespace {

// Stays below 65536, because build_write_same narrows the count to the 16-bit field of the 10-byte
// command.
constexpr u32 WRITE_SAME_BLOCKS = 16384;
constexpr u32 UNMAP_BLOCKS = 0xFFFF'FFFF;
constexpr u32 SATA_UNMAP_BLOCKS = 0x80000;
constexpr u32 ZERO_BUFFER_BYTES = 256 * KIB;
constexpr u32 COMMAND_SECONDS = 60;
constexpr u32 SAVE_INTERVAL_TICKS = 30000;

// ---- Command layouts

struct unmap_cdb {
    u8 opcode;
    u8 flags;
    u8 reserved[4];
    u8 group;
    be<u16> parameter_length;
    u8 control;
};
// parameter_length sits at the odd offset 7, so a single byte of padding would shift it. The
// assertion stops the build if that happens.
static_assert(sizeof(unmap_cdb) == 10 && offsetof(unmap_cdb, parameter_length) == 7);
// The descriptor runs from `block` to the end of the list. With the SCSI layout of an 8-byte
// header and one descriptor, that is 16 bytes.
constexpr u16 UNMAP_DESCRIPTOR_BYTES = sizeof(unmap_parameters) - offsetof(unmap_parameters, block);
// 0 means that the save interval has not begun yet.
u32 last_rpi_save;
u8* rpi_ws_data_buffer; // one zero block, the data of every WRITE SAME
u8* write_zero_buffer;  // kept once taken

// ---- Building the commands

zeroing kind_of(const rpi_drive_info& info)
{
    // These flags are the record's copy of the drive's support flags, made by take_drive. UNMAP
    // wins when both are set.
    if ((info.flags & RPI_UNMAP_CAPABLE) != 0)
        return zeroing::unmap;
    if ((info.flags & RPI_WRITE_SAME_CAPABLE) != 0)
        return zeroing::write_same;
    return zeroing::zero_write;
}

// The count never exceeds what is left, so curr_block stops exactly at end_block. With 20000
// blocks left, WRITE SAME takes 16384 and then 3616. The result is 0 only for a finished range,
// which may_issue turns away beforehand.
u32 blocks_per_command(const rpi_drive_info& info, zeroing kind)
{
    const u64 left = info.end_block - info.curr_block;
    switch (kind) {
    case zeroing::unmap:
        // The minimum is taken in 64 bits before the cast. Narrowing first would turn
        // 0x1'0000'0000 blocks left into a count of 0.
        return static_cast<u32>(min<u64>(left, (info.flags & RPI_SATA) != 0 ? SATA_UNMAP_BLOCKS : UNMAP_BLOCKS));
    case zeroing::write_same:
        return static_cast<u32>(min<u64>(left, WRITE_SAME_BLOCKS));
    case zeroing::zero_write:
        break;
    }
    return static_cast<u32>(min<u64>(left, ZERO_WRITE_BLOCKS));
}

// Decided by the size of the drive, not by the block addressed, so the answer is the same for
// every range of the drive.
bool needs_16_byte_cdb(u32 drive)
{
    return drive_params[drive].drive_blocks > UINT32_MAX;
}

void build_unmap(physical_request& request, unmap_parameters& list, u64 block, u32 count)
{
    view_as<unmap_cdb>(request.cdb) = {SCSI_UNMAP, 0, {}, 0, sizeof(list), 0};
    request.cdb_length = sizeof(unmap_cdb);
    // The first length leaves out its own field: 22 for a list of 24 bytes.
    list = {sizeof(list) - sizeof(list.data_length), UNMAP_DESCRIPTOR_BYTES, {}, block, count, {}};
    // The list is the command's data and must live until the command has ended. release_request
    // finds it again through this buffer.
    request.transfer.set_buffer(&list, sizeof(list));
}

void build_write_same(physical_request& request, u32 drive, u64 block, u32 count)
{
    const bool long_form = pal_device(drive).DevType == DEV_SATA || needs_16_byte_cdb(drive);
    if (long_form) {
        view_as<rw16_cdb>(request.cdb) = {SCSI_WRITE_SAME_16, 0, block, count, 0, 0};
        request.cdb_length = sizeof(rw16_cdb);
    } else {
        // The casts lose nothing: a drive that gets here has at most 0xFFFF'FFFF blocks, and the
        // count is at most WRITE_SAME_BLOCKS.
        view_as<rw10_cdb>(request.cdb) = {SCSI_WRITE_SAME_10,      0, static_cast<u32>(block), 0,
                                          static_cast<u16>(count), 0};
        request.cdb_length = sizeof(rw10_cdb);
    }
    // One sector is sent whatever the count, as the drive repeats it over the range. Commands in
    // flight can share the buffer because they only read it.
    request.transfer.set_buffer(rpi_ws_data_buffer, SECTOR_SIZE);
}

void build_zero_write(physical_request& request, u32 drive, u64 block, u32 count)
{
    if (needs_16_byte_cdb(drive)) {
        view_as<rw16_cdb>(request.cdb) = {SCSI_WRITE_16, 0, block, count, 0, 0};
        request.cdb_length = sizeof(rw16_cdb);
    } else {
        view_as<rw10_cdb>(request.cdb) = {SCSI_WRITE_10, 0, static_cast<u32>(block), 0, static_cast<u16>(count), 0};
        request.cdb_length = sizeof(rw10_cdb);
    }
    physical_transfer& transfer = request.transfer;
    const u32 bytes = count * SECTOR_SIZE;
    transfer.sg_count = 0;
    // Every entry points at the same zero buffer, so the transfer may be larger than the buffer. A
    // transfer of 600 KiB would get entries of 256, 256 and 88 KiB.
    for (u32 done = 0; done < bytes; done += ZERO_BUFFER_BYTES)
        transfer.sg[transfer.sg_count++] = {dma_address(write_zero_buffer), min(ZERO_BUFFER_BYTES, bytes - done), 0};
    transfer.bytes_to_transfer = bytes;
    transfer.host_sg_flags = 0;
}

} // namespace

// The next range of the drive, from its current block; advances the record. Inside the section.
void build_next_command(physical_request& request, logical_request& logical, u32 drive, zeroing kind,
                        unmap_parameters* list)
{
    // The caller must have had a yes from may_issue in the same stay in the section; otherwise the
    // range could be empty or the drive could belong to another unit.
    rpi_drive_info& info = rpi_record(drive);
    const u64 block = info.curr_block;
    const u32 count = blocks_per_command(info, kind);

    logical.unit = CONTROLLER_UNIT;
    logical.layout = nullptr;
    logical.request_type = REQ_OWN_TIMEOUT;
    logical.physical_count = 1;
    logical.status = REQUEST_GOOD;

    fill_physical_request(request, {.originator_code = ORIG_RAPID_PARITY_INIT,
                                    .logical = &logical,
                                    .drive = static_cast<u8>(drive),
                                    .actual_drive = static_cast<u16>(drive),
                                    .block = block});
    request.timeout_value = COMMAND_SECONDS;
    request.retry_count = DRIVE_RETRIES;
    switch (kind) {
    case zeroing::unmap:
        build_unmap(request, *list, block, count);
        break;
    case zeroing::write_same:
        build_write_same(request, drive, block, count);
        break;
    case zeroing::zero_write:
        build_zero_write(request, drive, block, count);
        break;
    }
    request.transfer.flags = TRANSFER_OUT;

    // curr_block moves on before anything is written, so it alone is no restart point. From block
    // 1000 with a count of 16384 it becomes 17384, while note_in_flight keeps 1000 for
    // lowest_in_flight.
    info.curr_block += count;
    info.outstanding++;
    note_in_flight(drive, block);
}

// Only UNMAP owns its data buffer. The zero buffers of the other kinds are shared and must not be
// freed with a request, hence the null.
unmap_parameters* list_of(const physical_request& request)
{
    return request.cdb[0] == SCSI_UNMAP ? reinterpret_cast<unmap_parameters*>(request.transfer.buffer()) : nullptr;
}

void release_request(physical_request& request)
{
    // The list and the logical request are reachable only through the physical one, so both are
    // fetched before it is freed. The drive's counters and in-flight slots are left to the caller.
    if (unmap_parameters* list = list_of(request))
        SHRAM_Free(list);
    logical_request* logical = request.logical;
    free_physical_request(request);
    if (logical != nullptr)
        free_logical_request(*logical);
}

namespace {

// The buffers that a kind of command needs; false when they cannot be had now.
bool have_buffers(zeroing kind)
{
    if (kind == zeroing::write_same && rpi_ws_data_buffer == nullptr) {
        auto* block = static_cast<u8*>(SHRAM_Alloc(SECTOR_SIZE));
        vmk_Memset(block, 0, SECTOR_SIZE);
        // Set only after the block has been cleared, so a non-null pointer always means a buffer
        // of zeros.
        rpi_ws_data_buffer = block;
    }
    if (kind == zeroing::zero_write && write_zero_buffer == nullptr) {
        if (SHRAM_Avail() < ZERO_BUFFER_BYTES) {
            sob_alert("Unable to allocate memory (SHRAM, %uB) for RPI operation\n", ZERO_BUFFER_BYTES);
            return false;
        }
        auto* zeros = static_cast<u8*>(SHRAM_Alloc(ZERO_BUFFER_BYTES));
        vmk_Memset(zeros, 0, ZERO_BUFFER_BYTES);
        write_zero_buffer = zeros;
    }
    return true;
}

} // namespace

// Call inside the section if the answer is to be acted on. A freed record has curr_block and
// end_block both 0, so it is refused before its volume is used to look up a layout.
bool may_issue(u32 drive, u32 unit)
{
    const rpi_drive_info& info = rpi_record(drive);
    return info.volume == unit && (info.flags & RPI_HALTED) == 0 && !rpi_global_halt &&
           info.outstanding < info.queue_depth && info.curr_block != info.end_block &&
           volume_state_unlocked(current_layout(static_cast<u8>(unit))) != VOLUME_FAILED;
}

namespace {

// Fills the drive's queue. From the background task, outside the section.
void issue_commands(u32 drive)
{
    const u32 unit = rpi_record(drive).volume;
    const zeroing kind = kind_of(rpi_record(drive));
    if (!have_buffers(kind))
        return;
    // The requests are allocated before the section is entered, and may_issue then decides whether
    // they are used. An idle SATA drive with depth 1 gets one command; the second turn gives its
    // allocations back and ends the loop.
    for (u32 issued = 0; issued < FULL_QUEUE_DEPTH; issued++) {
        unmap_parameters* list = nullptr;
        if (kind == zeroing::unmap) {
            if (SHRAM_Avail() < sizeof(unmap_parameters))
                return;
            list = static_cast<unmap_parameters*>(SHRAM_Alloc(sizeof(unmap_parameters)));
        }
        logical_request& logical = alloc_logical_request();
        physical_request& request = alloc_physical_request();

        section_guard guard;
        if (!may_issue(drive, unit)) {
            guard.leave();
            if (list != nullptr)
                SHRAM_Free(list);
            free_physical_request(request);
            free_logical_request(logical);
            return;
        }
        // Checked, counted and queued in one stay in the section: a halt that comes later finds
        // the command in `outstanding` and waits for it.
        build_next_command(request, logical, drive, kind, list);
        queue_elevator_request(request);
    }
}

// ---- The background pass

void fail_pending_drive(u32 drive, physical_request& request)
{
    rpi_drive_info& info = rpi_record(drive);
    if (info.fail_reason == DRIVE_FAIL_PREDICTIVE)
        save_performance_data_locked(drive);
    fail_drive(drive, &request, info.fail_reason);
    sanitize_physical(request);
    info.flags &= ~RPI_FAIL_PENDING;
}

bool may_run(const rpi_drive_info& info)
{
    // The assignment is tested first because NO_UNIT must not reach current_layout.
    return assigned(info) && volume_state_unlocked(current_layout(static_cast<u8>(info.volume))) != VOLUME_FAILED &&
           (info.flags & RPI_HALTED) == 0 && !rpi_global_halt;
}

void restore_full_depth(u32 drive)
{
    section_guard guard;
    rpi_drive_info& info = rpi_record(drive);
    // The depth returns to full once the drive holds no commands but these. With one of its own
    // outstanding, a total of 1 restores it and a total of 2 does not.
    if (info.queue_depth < FULL_QUEUE_DEPTH && pdd_total(drive) <= info.outstanding && (info.flags & RPI_SATA) == 0)
        info.queue_depth = FULL_QUEUE_DEPTH;
}

// Whether the drive was in the initialisation of a unit.
bool serve_drive(u32 drive, physical_request*& request)
{
    rpi_drive_info& info = rpi_record(drive);
    // Comes before the test for assignment, since fail_predicted_members marks members whose spare
    // serves in their place and which may hold no record.
    if ((info.flags & RPI_FAIL_PENDING) != 0) {
        if (request == nullptr)
            request = &alloc_physical_request();
        fail_pending_drive(drive, *request);
    }
    // A halted drive still counts as being in an initialisation, so restart points go on being
    // saved.
    if (!may_run(info))
        return assigned(info);

    restore_full_depth(drive);
    if (info.outstanding >= info.queue_depth || info.curr_block == info.end_block)
        return true;
    // The drive is tested only when nothing is in flight. If it is not ready, the next pass tries
    // again.
    if (info.outstanding == 0) {
        if (request == nullptr)
            request = &alloc_physical_request();
        const u8 result = test_unit_ready(drive, *request);
        sanitize_physical(*request);
        if (result != REQUEST_GOOD)
            return true;
    }
    issue_commands(drive);
    return true;
}

// Where a drive could start again after a restart: behind the margin that the kind of its commands keeps, and at or
// before the first block of every command in flight.
u64 safe_restart_point(u32 drive)
{
    const rpi_drive_info& info = rpi_record(drive);
    const u64 per_command = kind_of(info) == zeroing::write_same ? WRITE_SAME_BLOCKS : ZERO_WRITE_BLOCKS;
    const u64 margin = u64{info.queue_depth} * per_command;
    // The distance is compared before the margin is subtracted, so the point cannot wrap below
    // zero. For WRITE SAME at depth 4 the margin is 65536: start 2048 and current block 100000
    // give 34464.
    u64 point = info.curr_block - info.start_block > margin ? info.curr_block - margin : info.start_block;
    // An UNMAP can cover far more than the margin, so here the commands in flight set the limit.
    point = min(point, lowest_in_flight(drive));
    // A command left from an earlier stint may begin below the present range.
    return max(point, info.start_block);
}

void save_restart_points()
{
    bool changed = false;
    {
        section_guard guard;
        for (u8 unit : units_in_use()) {
            unit_config& layout = current_layout(unit);
            if (volume_state_unlocked(layout) != VOLUME_RPI_ONGOING)
                continue;
            // All drives of a unit resume from one stored point, so the drive furthest behind
            // decides it.
            u64 point = NO_BLOCK;
            for (u8 drive : set_bits(serving_drives(layout))) {
                if (rpi_record(drive).volume == unit)
                    point = min(point, safe_restart_point(drive));
            }
            if (point == NO_BLOCK)
                continue; // nothing is being zeroed: the point stays
            // Rounded down relative to the data area, as checked_restart_point demands; this can
            // only repeat work. Were the alignment 64, offset 100 and point 300 would give 292.
            layout.rpi_restart_block =
                layout.drive_offset + (point - layout.drive_offset) / RESTART_ALIGNMENT * RESTART_ALIGNMENT;
            changed = true;
        }
    }
    if (changed)
        save_ris();
}

void save_if_due()
{
    const u32 now = OS_time_get();
    if (last_rpi_save == 0)
        last_rpi_save = now;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFF'FFF0 to 0x10 is
    // 0x20 ticks.
    if (now - last_rpi_save <= SAVE_INTERVAL_TICKS)
        return;
    last_rpi_save = now;
    save_restart_points();
}

} // namespace

void RPI_start()
{
    // Before RPI_init the records are all zero, and volume 0 would read as an assignment to unit
    // 0.
    if (global_ris == nullptr || IoPathVars.abnormal_volume_state || !rpi_initialized)
        return;
    // One request, allocated by the first drive that needs it, serves the whole pass.
    physical_request* request = nullptr;
    bool any = false;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        any |= serve_drive(drive, request);
    if (request != nullptr)
        free_physical_request(*request);
    if (any)
        save_if_due();
}
