// Rapid parity initialisation: a new parity unit is made consistent by zeroing every member's data area, with UNMAP on
// drives that read unmapped blocks as zeros, with WRITE SAME of a zero block, or with plain writes of zeros. The parity
// of all zeros is zeros, so nothing has to be read.
//
// Each drive of the unit has a record with its range and position and keeps up to four commands in flight (one on a
// SATA drive, or while host I/O competes), refilled from the completion path. The background pass restarts idle
// drives, fails drives whose command failed, and every five minutes stores a restart point that lies at or before the
// first block of every command still in flight. The counters of a record change only inside the section.
#include "bkgnd/rpi.h"

#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "build_settings.h"
#include "cli/values.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/hot_plug.h"
#include "core/internal_command.h"
#include "encl/leds.h"
#include "hal_norvik/dma.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "wire/scsi_pages.h"

rpi_drive_info RPI_info[RPI_RECORDS];
bool rpi_initialized;
bool rpi_global_halt;

namespace {

constexpr u8 FULL_QUEUE_DEPTH = 4;
constexpr u32 WRITE_SAME_BLOCKS = 16384;
constexpr u32 ZERO_WRITE_BLOCKS = 2048;
constexpr u32 UNMAP_BLOCKS = 0xFFFF'FFFF;
constexpr u32 SATA_UNMAP_BLOCKS = 0x80000;
constexpr u32 ZERO_BUFFER_BYTES = 256 * KIB;
constexpr u32 COMMAND_SECONDS = 60;
constexpr u32 SAVE_INTERVAL_TICKS = 30000;
constexpr u32 LATER_COMPLETION_SLEEP_TICKS = 10;
// Every restart point lies a multiple of this many blocks into the data area (or at its end): points are rounded down
// to it when they are stored.
constexpr u32 RESTART_ALIGNMENT = ZERO_WRITE_BLOCKS;

constexpr u32 UNMAP_MAX_QUALIFIED = 10;
constexpr u32 WRITE_SAME_MAX_QUALIFIED = 120;
static_assert(count_of(BUILD_RPI_UNMAP_DRIVES) <= UNMAP_MAX_QUALIFIED + 1, "too many drives qualified for UNMAP");
static_assert(count_of(BUILD_RPI_WRITE_SAME_DRIVES) <= WRITE_SAME_MAX_QUALIFIED + 1,
              "too many drives qualified for WRITE SAME");

// ---- Command layouts

struct unmap_cdb {
    u8 opcode;
    u8 flags;
    u8 reserved[4];
    u8 group;
    be<u16> parameter_length;
    u8 control;
};
static_assert(sizeof(unmap_cdb) == 10 && offsetof(unmap_cdb, parameter_length) == 7);

struct unmap_parameters {
    be<u16> data_length;       // of what follows this field
    be<u16> descriptor_length; // of the block descriptors
    u8 reserved[4];
    be<u64> block; // the one block descriptor
    be<u32> count;
    u8 reserved_2[4];
};
static_assert(sizeof(unmap_parameters) == 24 && offsetof(unmap_parameters, block) == 8);
constexpr u16 UNMAP_DESCRIPTOR_BYTES = sizeof(unmap_parameters) - offsetof(unmap_parameters, block);

struct report_opcodes_cdb {
    u8 opcode;
    u8 service_action;
    u8 options; // 0: every command
    u8 requested_opcode;
    be<u16> requested_service_action;
    be<u32> allocation;
    u8 reserved;
    u8 control;
};
static_assert(sizeof(report_opcodes_cdb) == 12 && offsetof(report_opcodes_cdb, allocation) == 6);

// The answer: a header with the list's length, then one descriptor per command.
constexpr u32 OPCODE_LIST_HEADER = 4;
constexpr u32 OPCODE_DESCRIPTOR_SIZE = 8;

// IDENTIFY DEVICE words of a SATA drive, as the ATA information page carries them.
constexpr u32 WORD_ADDITIONAL_SUPPORT = 69;
constexpr u16 READS_ZEROS_AFTER_TRIM = 0x0020;
constexpr u16 DETERMINISTIC_AFTER_TRIM = 0x4000;
constexpr u32 WORD_DATA_SET_MANAGEMENT = 169;
constexpr u16 TRIM_SUPPORTED = 0x0001;
constexpr u32 WORD_SCT_COMMANDS = 206;
constexpr u16 SCT_SUPPORTED = 0x0001;
constexpr u16 SCT_WRITE_SAME = 0x0004;

// ---- State beside the records

u32 RPI_unit_cmplt_later[MAX_UNITS]; // a drive whose removal left the unit ready to complete, or NO_DRIVE
u32 last_rpi_save;
u8* rpi_ws_data_buffer; // one zero block, the data of every WRITE SAME
u8* write_zero_buffer;  // kept once taken
// The first block of each command in flight, by drive, so that a restart point never passes one.
u64 in_flight_from[MAX_DRIVES][FULL_QUEUE_DEPTH];
bool unit_completing[MAX_UNITS];

constexpr u64 NO_BLOCK = ~u64{0};

enum class zeroing : u8 {
    unmap,
    write_same,
    zero_write,
};

rpi_drive_info& record(u32 drive)
{
    return RPI_info[drive];
}

bool assigned(const rpi_drive_info& info)
{
    return info.volume != NO_UNIT;
}

bool is_complete(const rpi_drive_info& info)
{
    return info.curr_block == info.end_block && info.outstanding == 0;
}

u64 pdd_total(u32 drive)
{
    return u64{pdd[drive].queued} + pdd[drive].outstanding;
}

const char* yes_no(bool value)
{
    return value ? "TRUE" : "FALSE";
}

// The members and the spares that stand in for them.
u32 serving(const unit_config& layout)
{
    return serving_map(layout) & ((u64{1} << MAX_DRIVES) - 1);
}

bool any_serving_assigned(const unit_config& layout)
{
    for (u8 drive : set_bits(serving(layout))) {
        if (assigned(record(drive)))
            return true;
    }
    return false;
}

// Every member, through its replacement, has zeroed its range and has nothing in flight. `except` is not looked at.
bool unit_records_complete(const unit_config& layout, u32 except = NO_DRIVE)
{
    for (u8 member : members(layout)) {
        const u8 drive = layout.replacement_map[member];
        if (drive < MAX_DRIVES && drive != except && !is_complete(record(drive)))
            return false;
    }
    return true;
}

bool has_record_of(u32 unit, const unit_config& layout)
{
    for (u8 drive : set_bits(serving(layout))) {
        if (record(drive).volume == unit)
            return true;
    }
    return false;
}

// ---- Commands in flight

// A slot holds the block plus one; 0 is a free slot.
u8 count_in_flight(u32 drive)
{
    u8 count = 0;
    for (u64 slot : in_flight_from[drive])
        count += slot != 0;
    return count;
}

void note_in_flight(u32 drive, u64 block)
{
    for (u64& slot : in_flight_from[drive]) {
        if (slot == 0) {
            slot = block + 1;
            return;
        }
    }
}

void forget_in_flight(u32 drive, u64 block)
{
    for (u64& slot : in_flight_from[drive]) {
        if (slot == block + 1) {
            slot = 0;
            return;
        }
    }
}

u64 lowest_in_flight(u32 drive)
{
    u64 lowest = NO_BLOCK;
    for (u64 slot : in_flight_from[drive]) {
        if (slot != 0)
            lowest = min(lowest, slot - 1);
    }
    return lowest;
}

// ---- Records

// The log shows the low 32 bits of each block number.
void print_start(u32 drive, u32 unit, u64 start, u64 current, u64 end)
{
    UART_Print("RPI start on D%03u for U%02u, start=0x%08X, current=0x%08X, end=0x%08X\n", drive, unit,
               static_cast<u32>(start), static_cast<u32>(current), static_cast<u32>(end));
}

void print_end(u32 drive, u32 unit, u64 start, u64 current, u64 end)
{
    UART_Print("RPI end on D%03u for U%02u, start=0x%08X, current=0x%08X, end=0x%08X\n", drive, unit,
               static_cast<u32>(start), static_cast<u32>(current), static_cast<u32>(end));
}

// Inside the section.
void take_drive(u32 drive, u32 unit, const unit_config& layout, u64 current)
{
    rpi_drive_info& info = record(drive);
    const bool sata = pal_device(drive).DevType == DEV_SATA;
    const u32 support = drive_params[drive].support_flags;
    info.volume = unit;
    info.queue_depth = sata ? 1 : FULL_QUEUE_DEPTH;
    // Commands of an earlier stint may still be on their way; they are counted until they come back.
    info.outstanding = count_in_flight(drive);
    info.flags = static_cast<u8>((info.flags & RPI_FAIL_PENDING) | (sata ? RPI_SATA : 0) |
                                 ((support & SUPPORTS_WRITE_SAME) != 0 ? RPI_WRITE_SAME_CAPABLE : 0) |
                                 ((support & SUPPORTS_UNMAP) != 0 ? RPI_UNMAP_CAPABLE : 0));
    info.start_block = layout.drive_offset;
    info.end_block = layout.drive_offset + layout.blocks_per_drive;
    info.curr_block = current;
}

void end_record(u32 drive)
{
    rpi_drive_info& info = record(drive);
    print_end(drive, info.volume, info.start_block, info.curr_block, info.end_block);
    info.volume = NO_UNIT;
    info.flags &= ~(RPI_WRITE_SAME_CAPABLE | RPI_UNMAP_CAPABLE);
    info.start_block = 0;
    info.end_block = 0;
    info.curr_block = 0;
}

// A stored restart point is used only if it lies in the data area at a place where a command may begin; any other
// value starts the initialisation over.
u64 checked_restart_point(u32 unit, unit_config& layout)
{
    const u64 start = layout.drive_offset;
    const u64 end = start + layout.blocks_per_drive;
    const u64 point = layout.rpi_restart_block;
    if (point >= start && (point == end || (point < end && (point - start) % RESTART_ALIGNMENT == 0)))
        return point;
    sob_warning("U%02u RPI restart point 0x%llX is not a block of the data area (0x%llX-0x%llX); starting over\n", unit,
                point, start, end);
    layout.rpi_restart_block = start;
    return start;
}

// Inside the section.
void RPI_init_unit(u32 unit)
{
    unit_config& layout = current_layout(static_cast<u8>(unit));
    const u64 current = checked_restart_point(unit, layout);
    for (u8 member : members(layout)) {
        const u8 drive = layout.replacement_map[member];
        if (drive >= MAX_DRIVES)
            continue;
        record(drive).flags &= ~RPI_HALTED;
        if (!drive_params[drive].drive_present)
            continue;
        print_start(drive, unit, layout.drive_offset, current, layout.drive_offset + layout.blocks_per_drive);
        take_drive(drive, unit, layout, current);
        write_unlocked(layout.unit_drive_state[drive], DRIVE_OK);
    }
    layout.surface_flags |= SURFACE_RPI_IN_PROGRESS;
    change_volume_state(static_cast<u8>(unit), VOLUME_RPI_ONGOING);
    UART_Print("RPI for unit U%02u has been started\n", unit);
}

void queue_unit(u32 unit, unit_config& layout)
{
    layout.surface_flags |= SURFACE_RPI_IN_PROGRESS;
    UART_Print("RPI start for unit U%02u has been queued\n", unit);
    change_volume_state(static_cast<u8>(unit), VOLUME_RPI_PENDING);
}

// The first drive of the unit that another unit's initialisation holds, or NO_DRIVE.
u32 drive_held_by_other(const unit_config& layout)
{
    for (u8 drive : set_bits(serving(layout))) {
        if (assigned(record(drive)))
            return drive;
    }
    return NO_DRIVE;
}

// Members whose spare has taken over while they predicted their failure are failed by the next background pass.
void fail_predicted_members(const unit_config& layout)
{
    if ((global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION) == 0)
        return;
    for (u8 member : members(layout)) {
        if (layout.replacement_map[member] == member || !drive_params[member].drive_present ||
            !drive_params[member].predictive_failure_logged || !can_mark_drive_failed(member))
            continue;
        record(member).flags |= RPI_FAIL_PENDING;
        record(member).fail_reason = DRIVE_FAIL_PREDICTIVE;
    }
}

void start_pending_units()
{
    for (u8 unit : units_in_use()) {
        unit_config& layout = current_layout(unit);
        if (layout.volume_state == VOLUME_RPI_PENDING && !any_serving_assigned(layout))
            RPI_init_unit(unit);
    }
}

// Claims the completion of a unit, so that it is completed once. Inside the section.
bool claim_completion(u32 unit)
{
    if (unit >= MAX_UNITS || !unit_in_use(unit) || unit_completing[unit])
        return false;
    const unit_config& layout = current_layout(static_cast<u8>(unit));
    if (layout.volume_state != VOLUME_RPI_ONGOING || !unit_records_complete(layout))
        return false;
    unit_completing[unit] = true;
    return true;
}

void RPI_complete_unit(u32 unit)
{
    const u8 number = static_cast<u8>(unit);
    unit_config& layout = current_layout(number);
    {
        section_guard guard;
        for (u8 drive : set_bits(serving(layout))) {
            record(drive).flags &= ~RPI_HALTED;
            if (record(drive).volume == unit)
                end_record(drive);
        }
        layout.surface_flags &= ~SURFACE_RPI_IN_PROGRESS;
        write_unlocked(layout.cv_ctl, static_cast<u8>(layout.cv_ctl & ~CV_REINITIALIZE));
        write_unlocked(layout.no_acc_yet_zones, 0);
        write_unlocked(layout.no_write_yet_zones, 0);
        layout.surface_flags |= SURFACE_INIT_COMPLETE;
        layout.volume_state = VOLUME_OK;
        update_logical_unit_state(number);
    }
    UART_Print("RPI for unit U%02u has been completed\n", unit);
    log_event(EVENT_PARITY_INITIALIZED, unit);
    {
        section_guard guard;
        fail_predicted_members(layout);
        if (layout.volume_state == VOLUME_NEEDS_REBUILD)
            rebuild_needed = true;
        start_pending_units();
        unit_completing[unit] = false;
    }
    save_ris();
    update_drive_leds(ALL_DRIVE_LEDS);
}

// ---- Building the commands

zeroing kind_of(const rpi_drive_info& info)
{
    if ((info.flags & RPI_UNMAP_CAPABLE) != 0)
        return zeroing::unmap;
    if ((info.flags & RPI_WRITE_SAME_CAPABLE) != 0)
        return zeroing::write_same;
    return zeroing::zero_write;
}

u32 blocks_per_command(const rpi_drive_info& info, zeroing kind)
{
    const u64 left = info.end_block - info.curr_block;
    switch (kind) {
    case zeroing::unmap:
        return static_cast<u32>(min<u64>(left, (info.flags & RPI_SATA) != 0 ? SATA_UNMAP_BLOCKS : UNMAP_BLOCKS));
    case zeroing::write_same:
        return static_cast<u32>(min<u64>(left, WRITE_SAME_BLOCKS));
    case zeroing::zero_write:
        break;
    }
    return static_cast<u32>(min<u64>(left, ZERO_WRITE_BLOCKS));
}

bool needs_16_byte_cdb(u32 drive)
{
    return drive_params[drive].drive_blocks > UINT32_MAX;
}

void build_unmap(physical_request& request, unmap_parameters& list, u64 block, u32 count)
{
    view_as<unmap_cdb>(request.cdb) = {SCSI_UNMAP, 0, {}, 0, sizeof(list), 0};
    request.cdb_length = sizeof(unmap_cdb);
    list = {sizeof(list) - sizeof(list.data_length), UNMAP_DESCRIPTOR_BYTES, {}, block, count, {}};
    request.transfer.set_buffer(&list, sizeof(list));
}

void build_write_same(physical_request& request, u32 drive, u64 block, u32 count)
{
    const bool long_form = pal_device(drive).DevType == DEV_SATA || needs_16_byte_cdb(drive);
    if (long_form) {
        view_as<rw16_cdb>(request.cdb) = {SCSI_WRITE_SAME_16, 0, block, count, 0, 0};
        request.cdb_length = sizeof(rw16_cdb);
    } else {
        view_as<rw10_cdb>(request.cdb) = {SCSI_WRITE_SAME_10,      0, static_cast<u32>(block), 0,
                                          static_cast<u16>(count), 0};
        request.cdb_length = sizeof(rw10_cdb);
    }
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
    for (u32 done = 0; done < bytes; done += ZERO_BUFFER_BYTES)
        transfer.sg[transfer.sg_count++] = {dma_address(write_zero_buffer), min(ZERO_BUFFER_BYTES, bytes - done), 0};
    transfer.bytes_to_transfer = bytes;
    transfer.host_sg_flags = 0;
}

// The next range of the drive, from its current block; advances the record. Inside the section.
void build_next_command(physical_request& request, logical_request& logical, u32 drive, zeroing kind,
                        unmap_parameters* list)
{
    rpi_drive_info& info = record(drive);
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

    info.curr_block += count;
    info.outstanding++;
    note_in_flight(drive, block);
}

unmap_parameters* list_of(const physical_request& request)
{
    return request.cdb[0] == SCSI_UNMAP ? reinterpret_cast<unmap_parameters*>(request.transfer.buffer()) : nullptr;
}

void release_request(physical_request& request)
{
    if (unmap_parameters* list = list_of(request))
        SHRAM_Free(list);
    logical_request* logical = request.logical;
    free_physical_request(request);
    if (logical != nullptr)
        free_logical_request(*logical);
}

// The buffers that a kind of command needs; false when they cannot be had now.
bool have_buffers(zeroing kind)
{
    if (kind == zeroing::write_same && rpi_ws_data_buffer == nullptr) {
        auto* block = static_cast<u8*>(SHRAM_Alloc(SECTOR_SIZE));
        vmk_Memset(block, 0, SECTOR_SIZE);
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

bool may_issue(u32 drive, u32 unit)
{
    const rpi_drive_info& info = record(drive);
    return info.volume == unit && (info.flags & RPI_HALTED) == 0 && !rpi_global_halt &&
           info.outstanding < info.queue_depth && info.curr_block != info.end_block &&
           current_layout(static_cast<u8>(unit)).volume_state != VOLUME_FAILED;
}

// Fills the drive's queue. From the background task, outside the section.
void issue_commands(u32 drive)
{
    const u32 unit = record(drive).volume;
    const zeroing kind = kind_of(record(drive));
    if (!have_buffers(kind))
        return;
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
        build_next_command(request, logical, drive, kind, list);
        queue_elevator_request(request);
    }
}

// ---- The background pass

void fail_pending_drive(u32 drive, physical_request& request)
{
    rpi_drive_info& info = record(drive);
    if (info.fail_reason == DRIVE_FAIL_PREDICTIVE)
        save_performance_data_locked(drive);
    fail_drive(drive, &request, info.fail_reason);
    sanitize_physical(request);
    info.flags &= ~RPI_FAIL_PENDING;
}

bool may_run(const rpi_drive_info& info)
{
    return assigned(info) && current_layout(static_cast<u8>(info.volume)).volume_state != VOLUME_FAILED &&
           (info.flags & RPI_HALTED) == 0 && !rpi_global_halt;
}

void restore_full_depth(u32 drive)
{
    section_guard guard;
    rpi_drive_info& info = record(drive);
    if (info.queue_depth < FULL_QUEUE_DEPTH && pdd_total(drive) <= info.outstanding && (info.flags & RPI_SATA) == 0)
        info.queue_depth = FULL_QUEUE_DEPTH;
}

// Whether the drive was in the initialisation of a unit.
bool serve_drive(u32 drive, physical_request*& request)
{
    rpi_drive_info& info = record(drive);
    if ((info.flags & RPI_FAIL_PENDING) != 0) {
        if (request == nullptr)
            request = &alloc_physical_request();
        fail_pending_drive(drive, *request);
    }
    if (!may_run(info))
        return assigned(info);

    restore_full_depth(drive);
    if (info.outstanding >= info.queue_depth || info.curr_block == info.end_block)
        return true;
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
    const rpi_drive_info& info = record(drive);
    const u64 per_command = kind_of(info) == zeroing::write_same ? WRITE_SAME_BLOCKS : ZERO_WRITE_BLOCKS;
    const u64 margin = u64{info.queue_depth} * per_command;
    u64 point = info.curr_block - info.start_block > margin ? info.curr_block - margin : info.start_block;
    point = min(point, lowest_in_flight(drive));
    return max(point, info.start_block);
}

void save_restart_points()
{
    bool changed = false;
    {
        section_guard guard;
        for (u8 unit : units_in_use()) {
            unit_config& layout = current_layout(unit);
            if (layout.volume_state != VOLUME_RPI_ONGOING)
                continue;
            u64 point = NO_BLOCK;
            for (u8 drive : set_bits(serving(layout))) {
                if (record(drive).volume == unit)
                    point = min(point, safe_restart_point(drive));
            }
            if (point == NO_BLOCK)
                continue; // nothing is being zeroed: the point stays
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
    if (now - last_rpi_save <= SAVE_INTERVAL_TICKS)
        return;
    last_rpi_save = now;
    save_restart_points();
}

// ---- The capability probe

struct probe_means {
    physical_request& physical;
    logical_request& logical;
    u8* buffer;
    u32 size;
};

u8 probe(const probe_means& means, u32 drive, internal_cmd command)
{
    means.physical.request_type = PHYSICAL_SCSI;
    vmk_Memset(means.buffer, 0, means.size);
    command.drive = static_cast<u16>(drive);
    command.buffer = means.buffer;
    command.logical = &means.logical;
    command.physical = &means.physical;
    const u8 result = run_internal_command(command);
    return result;
}

bool answered(u8 result, const physical_request& request)
{
    return result <= (REQUEST_NOTE | REQUEST_RECOVERED) ||
           (result == REQUEST_FAILED && request.iop_error == IOP_DATA_UNDERRUN);
}

u8 report_opcodes(const probe_means& means, u32 drive, u32 length)
{
    view_as<report_opcodes_cdb>(means.physical.cdb) = {
        SCSI_MAINTENANCE_IN, SERVICE_REPORT_SUPPORTED_OPCODES, 0, 0, 0, length, 0, 0};
    return probe(means, drive, {.opcode = SCSI_MAINTENANCE_IN, .length = length});
}

struct capabilities {
    bool write_same;
    bool unmap;
};

capabilities probe_sas_drive(const probe_means& means, u32 drive)
{
    capabilities found{};
    if (!answered(report_opcodes(means, drive, OPCODE_LIST_HEADER), means.physical))
        return found;
    // The drive says how long its list is; the buffer holds what it holds.
    const u64 claimed = u64{view_as<be<u32>>(means.buffer).get()} + OPCODE_LIST_HEADER;
    const u32 length = static_cast<u32>(min<u64>(claimed, means.size));
    if (!answered(report_opcodes(means, drive, length), means.physical))
        return found;

    for (u32 at = OPCODE_LIST_HEADER; at + OPCODE_DESCRIPTOR_SIZE <= length; at += OPCODE_DESCRIPTOR_SIZE) {
        const u8 opcode = means.buffer[at];
        found.write_same |= opcode == SCSI_WRITE_SAME_10 || opcode == SCSI_WRITE_SAME_16;
        found.unmap |= opcode == SCSI_UNMAP;
    }
    if (!found.unmap)
        return found;

    const u8 result = probe(
        means, drive,
        {.opcode = SCSI_SERVICE_ACTION_IN_16, .param = SERVICE_READ_CAPACITY_16, .length = sizeof(capacity16_data)});
    // Zeroing by UNMAP is only as good as the drive's promise that unmapped blocks read as zeros.
    if (result > REQUEST_FAILED ||
        (view_as<capacity16_data>(means.buffer).lowest_aligned_block & CAPACITY_UNMAPPED_READ_ZEROS) == 0)
        found.unmap = false;
    return found;
}

u16 identify_word(const u8* page, u32 word)
{
    const auto* words = reinterpret_cast<const le<u16>*>(page + offsetof(vpd_ata_information, identify));
    return words[word];
}

capabilities probe_sata_drive(const probe_means& means, u32 drive)
{
    const u8 result = probe(
        means, drive, {.opcode = SCSI_INQUIRY, .param = VPD_ATA_INFORMATION, .length = sizeof(vpd_ata_information)});
    const auto& header = view_as<vpd_header>(means.buffer);
    if (request_failed(result) || header.length.get() == 0) {
        UART_Print("Inquiry to SATA drive D%03u for VPD page to get ATA info failed.\n", drive);
        return {};
    }
    const u16 sct = identify_word(means.buffer, WORD_SCT_COMMANDS);
    const u16 trim = identify_word(means.buffer, WORD_DATA_SET_MANAGEMENT);
    const u16 after_trim = identify_word(means.buffer, WORD_ADDITIONAL_SUPPORT);
    constexpr u16 SCT_WRITE_SAME_USABLE = SCT_SUPPORTED | SCT_WRITE_SAME;
    constexpr u16 TRIM_READS_ZEROS = READS_ZEROS_AFTER_TRIM | DETERMINISTIC_AFTER_TRIM;
    return {.write_same = (sct & SCT_WRITE_SAME_USABLE) == SCT_WRITE_SAME_USABLE,
            .unmap = (trim & TRIM_SUPPORTED) != 0 && (after_trim & TRIM_READS_ZEROS) == TRIM_READS_ZEROS};
}

bool qualified(u32 drive, const qualified_drive* list)
{
    const inquiry_data& identity = drive_params[drive].inquiry();
    for (const qualified_drive* row = list; row->product != nullptr; row++) {
        const size_t prefix = vmk_Strlen(row->product);
        if (prefix <= sizeof(identity.product) && vmk_Memcmp(identity.product, row->product, prefix) == 0 &&
            vmk_Memcmp(identity.revision, row->min_revision, sizeof(identity.revision)) >= 0)
            return true;
    }
    return false;
}

void judge_capabilities(u32 drive, const probe_means& means)
{
    const capabilities found =
        pal_device(drive).DevType == DEV_SAS ? probe_sas_drive(means, drive) : probe_sata_drive(means, drive);
    u32& support = drive_params[drive].support_flags;
    if (found.unmap && qualified(drive, BUILD_RPI_UNMAP_DRIVES))
        support |= SUPPORTS_UNMAP;
    else if (found.write_same && qualified(drive, BUILD_RPI_WRITE_SAME_DRIVES))
        support |= SUPPORTS_WRITE_SAME;
}

constexpr u32 PROBE_BUFFER_SECTORS = HOT_PLUG_BUFFER_SECTORS;

// ---- The console

void print_unit_status(u8 unit, const unit_config& layout)
{
    if (layout.volume_state == VOLUME_RPI_PENDING) {
        UART_Print("    U%02u: Queued for RPI\n", unit);
        return;
    }
    u32 drive = NO_DRIVE;
    RPI_find_least_drive_progress(unit, drive);
    const rpi_drive_info none{};
    const rpi_drive_info& info = drive < MAX_DRIVES ? record(drive) : none;
    UART_Print("    U%02u: blocks_left=0x%llX, blocks=0x%llX least_progress_drive=D%03u\n", unit,
               info.end_block - info.curr_block, layout.blocks_per_drive, drive);
}

} // namespace

// ---- Bring-up

void RPI_check_drive_capability(u32 drive)
{
    if (drive >= MAX_DRIVES || !drive_params[drive].drive_present)
        return;
    drive_params[drive].support_flags &= ~(SUPPORTS_WRITE_SAME | SUPPORTS_UNMAP);
    // A hot plug never waits for a pool: it has a request and a buffer of its own, once they are reserved.
    if (current_task_id() == PAL_EVENT_TASK && hot_request != nullptr && hot_plug_buffer != nullptr) {
        sanitize_physical(*hot_request);
        judge_capabilities(
            drive, {*hot_request, get_thread_logical(), hot_plug_buffer, HOT_PLUG_BUFFER_SECTORS * SECTOR_SIZE});
        sanitize_physical(*hot_request);
        return;
    }
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(PROBE_BUFFER_SECTORS, &desc, 1);
    physical_request& request = alloc_physical_request();
    judge_capabilities(drive, {request, get_thread_logical(), buffer, PROBE_BUFFER_SECTORS * SECTOR_SIZE});
    free_physical_request(request);
    XRRAM_Free(desc);
}

// ---- Units and drives

void RPI_handle_unit_request(u32 unit)
{
    section_guard guard;
    if (!unit_in_use(unit))
        return;
    unit_config& layout = current_layout(static_cast<u8>(unit));
    const u8 ft = layout.ft_mode;
    if (layout.volume_state != VOLUME_OK || (ft != FT_RAID4 && ft != FT_RAID5 && ft != FT_RAID6)) {
        UART_Print("U%02u is not capable of RPI because the volume is not eligible (not OKAY or not Parity based)\n",
                   unit);
        return;
    }
    const u32 busy = rpi_initialized ? drive_held_by_other(layout) : NO_DRIVE;
    if (busy != NO_DRIVE) {
        UART_Print("U%02u is capable of RPI but it contains D%03u which is currently undergoing RPI for another unit\n",
                   unit, busy);
        queue_unit(unit, layout);
        return;
    }
    RPI_init_unit(unit);
}

void RPI_init()
{
    section_guard guard;
    for (rpi_drive_info& info : RPI_info) {
        const u8 outstanding = info.outstanding;
        info = {.volume = NO_UNIT};
        info.outstanding = outstanding; // commands still on their way come back to a free record
    }
    for (u32& drive : RPI_unit_cmplt_later)
        drive = NO_DRIVE;
    rpi_initialized = true;
    if (global_ris == nullptr)
        return;

    for (u8 unit : units_in_use()) {
        unit_config& layout = current_layout(unit);
        if (layout.volume_state != VOLUME_RPI_ONGOING && layout.volume_state != VOLUME_RPI_PENDING)
            continue;
        for (u8 member : members(layout)) {
            if (layout.unit_drive_state[layout.replacement_map[member]] == DRIVE_REBUILDING)
                layout.rpi_restart_block = layout.drive_offset;
        }
        const u32 busy = drive_held_by_other(layout);
        if (busy != NO_DRIVE) {
            UART_Print(
                "U%02u is capable of RPI but it contains D%03u which is currently undergoing RPI for another unit\n",
                unit, busy);
            queue_unit(unit, layout);
        } else {
            RPI_init_unit(unit);
        }
    }
}

bool RPI_add_drive(u32 drive, u32 unit)
{
    if (drive >= MAX_DRIVES || !unit_in_use(unit))
        return false;
    section_guard guard;
    unit_config& layout = current_layout(static_cast<u8>(unit));
    if (layout.volume_state == VOLUME_RPI_PENDING) {
        write_unlocked(layout.unit_drive_state[drive], DRIVE_OK);
        return true;
    }
    if (layout.volume_state != VOLUME_RPI_ONGOING)
        return false;

    const rpi_drive_info& info = record(drive);
    if (assigned(info))
        UART_Print("RPI add drive has D%03u still with unit under RPI U%02u (possible spare replacement?)\n", drive,
                   info.volume);
    print_start(drive, unit, layout.drive_offset, layout.drive_offset, layout.drive_offset + layout.blocks_per_drive);
    record(drive).flags &= ~RPI_HALTED;
    take_drive(drive, unit, layout, layout.drive_offset);
    write_unlocked(layout.unit_drive_state[drive], DRIVE_OK);
    layout.rpi_restart_block = layout.drive_offset;
    guard.leave();
    update_drive_leds(drive);
    return true;
}

void RPI_remove_drive(u32 drive, u32 unit)
{
    if (drive >= MAX_DRIVES || !rpi_initialized)
        return;
    section_guard guard;
    rpi_drive_info& info = record(drive);
    if (!assigned(info) || (unit != ALL_UNITS && info.volume != unit))
        return;
    const u32 owner = info.volume;
    const bool in_flight = info.outstanding != 0;
    end_record(drive);
    if (in_flight && unit_in_use(owner) && unit_records_complete(current_layout(static_cast<u8>(owner)), drive))
        RPI_unit_cmplt_later[owner] = drive;
}

void RPI_delete_unit(u32 unit)
{
    if (!unit_in_use(unit))
        return;
    const u8 number = static_cast<u8>(unit);
    unit_config& layout = current_layout(number);
    if (layout.volume_state != VOLUME_RPI_ONGOING)
        return;
    RPI_halt(unit);

    section_guard guard;
    for (u8 drive : set_bits(serving(layout))) {
        record(drive).flags &= ~RPI_HALTED;
        if (record(drive).volume == unit)
            end_record(drive);
    }
    layout.surface_flags &= ~SURFACE_RPI_IN_PROGRESS;
    surface_reinitialize(layout);
    layout.volume_state = VOLUME_OK;
    update_logical_unit_state(number);
    fail_predicted_members(layout);
    if (layout.volume_state == VOLUME_NEEDS_REBUILD)
        rebuild_needed = true;
    guard.leave();
    save_ris();
}

// ---- Completion

void RPI_complete_request(physical_request& request)
{
    const u32 drive = request.actual_drive;
    rpi_drive_info& info = record(drive);
    u32 unit = info.volume;
    if (!assigned(info) && global_ris != nullptr) {
        for (u8 each : units_in_use()) {
            if (current_layout(each).volume_state == VOLUME_RPI_ONGOING &&
                (drive_in_unit(drive, each) || spare_for_unit(drive, each))) {
                unit = each;
                break;
            }
        }
    }

    section_guard guard;
    if (info.outstanding != 0)
        info.outstanding--;
    forget_in_flight(drive, request.block);

    if (request_failed(request.driver_status) || !drive_params[drive].drive_present) {
        guard.leave();
        if (drive_params[drive].drive_present) {
            info.flags |= RPI_FAIL_PENDING;
            info.fail_reason = DRIVE_FAIL_WRITE_RETRY;
        }
        release_request(request);
        return;
    }

    if (pdd_total(drive) > info.outstanding)
        info.queue_depth = 1;
    if (!assigned(info) || !may_issue(drive, info.volume)) {
        const bool complete = claim_completion(unit);
        guard.leave();
        release_request(request);
        if (complete)
            RPI_complete_unit(unit);
        return;
    }

    unmap_parameters* list = list_of(request);
    logical_request& logical = *request.logical;
    const zeroing kind = request.cdb[0] == SCSI_UNMAP ? zeroing::unmap
                         : request.cdb[0] == SCSI_WRITE_SAME_10 || request.cdb[0] == SCSI_WRITE_SAME_16
                             ? zeroing::write_same
                             : zeroing::zero_write;
    sanitize_physical(request);
    build_next_command(request, logical, drive, kind, list);
    queue_elevator_request(request);
}

void RPI_complete_unit_in_bkgnd()
{
    if (!rpi_initialized || global_ris == nullptr)
        return;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        const u32 drive = RPI_unit_cmplt_later[unit];
        if (drive >= MAX_DRIVES)
            continue;
        if (record(drive).outstanding != 0)
            continue; // its commands have yet to come back
        if (unit_in_use(unit) && current_layout(unit).volume_state == VOLUME_RPI_ONGOING &&
            is_complete(record(drive))) {
            OS_sleep(LATER_COMPLETION_SLEEP_TICKS);
            bool complete = false;
            {
                section_guard guard;
                complete = current_layout(unit).replacement_map[drive] == drive && claim_completion(unit);
            }
            if (complete)
                RPI_complete_unit(unit);
        }
        RPI_unit_cmplt_later[unit] = NO_DRIVE;
    }

    // A unit whose drives have all finished, with nothing in flight, has no completion left to finish it: a drive
    // left with nothing outstanding, or a restart point stored at the end.
    for (u8 unit : units_in_use()) {
        bool complete = false;
        {
            section_guard guard;
            complete = RPI_unit_cmplt_later[unit] == NO_DRIVE && has_record_of(unit, current_layout(unit)) &&
                       claim_completion(unit);
        }
        if (complete)
            RPI_complete_unit(unit);
    }
}

void RPI_start()
{
    if (global_ris == nullptr || IoPathVars.abnormal_volume_state || !rpi_initialized)
        return;
    physical_request* request = nullptr;
    bool any = false;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        any |= serve_drive(drive, request);
    if (request != nullptr)
        free_physical_request(*request);
    if (any)
        save_if_due();
}

// ---- Pausing

void RPI_halt(u32 unit)
{
    auto busy = [unit] {
        for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
            const rpi_drive_info& info = record(drive);
            if (info.outstanding != 0 && (unit == ALL_UNITS || info.volume == unit))
                return true;
        }
        return false;
    };
    {
        section_guard guard;
        if (unit == ALL_UNITS) {
            rpi_global_halt = true;
        } else if (unit_in_use(unit)) {
            for (u8 drive : set_bits(serving(current_layout(static_cast<u8>(unit)))))
                record(drive).flags |= RPI_HALTED;
        }
    }
    while (busy())
        OS_sleep(1);
}

void RPI_resume(u32 unit)
{
    section_guard guard;
    if (unit == ALL_UNITS) {
        rpi_global_halt = false;
        return;
    }
    if (!unit_in_use(unit))
        return;
    for (u8 drive : set_bits(serving(current_layout(static_cast<u8>(unit)))))
        record(drive).flags &= ~RPI_HALTED;
}

// ---- Queries

bool RPI_undergoing_in_drive(u32 drive)
{
    return drive < MAX_DRIVES && rpi_initialized && assigned(record(drive));
}

u64 RPI_find_least_drive_progress(u32 unit, u32& drive)
{
    drive = NO_DRIVE;
    u64 least = RPI_NO_PROGRESS;
    if (!unit_in_use(unit))
        return least;
    for (u8 each : set_bits(serving(current_layout(static_cast<u8>(unit))))) {
        const rpi_drive_info& info = record(each);
        if (info.volume == unit && info.curr_block < least) {
            least = info.curr_block;
            drive = each;
        }
    }
    return least;
}

u64 RPI_find_least_drive_progress(u32 unit)
{
    u32 drive = NO_DRIVE;
    return RPI_find_least_drive_progress(unit, drive);
}

void RPI_show_status()
{
    UART_Print("\n  RPI status:\n");
    bool any = false;
    if (global_ris != nullptr) {
        for (u8 unit : units_in_use()) {
            const unit_config& layout = current_layout(unit);
            if (layout.volume_state != VOLUME_RPI_ONGOING && layout.volume_state != VOLUME_RPI_PENDING)
                continue;
            print_unit_status(unit, layout);
            any = true;
        }
    }
    if (!any)
        UART_Print("    No RPI status\n");
}

void cli_show_RPI_info(u32 count, const char* const* words)
{
    if (count < 3) {
        UART_Print("Usage:  %s %s <drive #>\n", words[0], count > 1 ? words[1] : "");
        return;
    }
    const u64 drive = aton(words[2]);
    if (drive >= RPI_RECORDS) {
        UART_Print("Invalid drive specified D%03u (MAX D%03u)\n", static_cast<u32>(drive), RPI_RECORDS - 1);
        return;
    }
    const rpi_drive_info& info = record(static_cast<u32>(drive));
    UART_Print("volume      = %u\n", info.volume);
    UART_Print("queue depth = %u\n", info.queue_depth);
    UART_Print("outstanding = %u\n", info.outstanding);
    UART_Print("write_same_capable = %s\n", yes_no((info.flags & RPI_WRITE_SAME_CAPABLE) != 0));
    UART_Print("unmap_capable = %s\n", yes_no((info.flags & RPI_UNMAP_CAPABLE) != 0));
    UART_Print("halted      = %s\n", yes_no((info.flags & RPI_HALTED) != 0));
    UART_Print("start_block = 0x%llX\n", info.start_block);
    UART_Print("end_block   = 0x%llX\n", info.end_block);
    UART_Print("curr_block  = 0x%llX\n", info.curr_block);
}
