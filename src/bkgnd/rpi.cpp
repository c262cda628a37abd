// Rapid parity initialisation: a new parity unit is made consistent by zeroing every member's data area, with UNMAP on
// drives that read unmapped blocks as zeros, with WRITE SAME of a zero block, or with plain writes of zeros. The parity
// of all zeros is zeros, so nothing has to be read.
//
// Each drive of the unit has a record with its range and position and keeps up to four commands in flight (one on a
// SATA drive, or while host I/O competes), refilled from the completion path. The background pass restarts idle
// drives, fails drives whose command failed, and every five minutes stores a restart point that lies at or before the
// first block of every command still in flight. The counters of a record change only inside the section.
//
// This file holds the drives' records, the units' start, completion and end, pausing and the queries; the commands,
// their completion and the capability probe have files of their own.
#include "bkgnd/rpi.h"

#include "bkgnd/rebuild.h"
#include "bkgnd/rpi_internal.h"
#include "bkgnd/surface.h"
#include "cli/values.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "encl/leds.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/unit_state.h"

rpi_drive_info RPI_info[RPI_RECORDS];
bool rpi_initialized;
bool rpi_global_halt;
u32 RPI_unit_cmplt_later[MAX_UNITS]; // a drive whose removal left the unit ready to complete, or NO_DRIVE

namespace {

// The first block of each command in flight, by drive, so that a restart point never passes one.
u64 in_flight_from[MAX_DRIVES][FULL_QUEUE_DEPTH];
bool unit_completing[MAX_UNITS];

} // namespace

// ---- State beside the records

rpi_drive_info& rpi_record(u32 drive)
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

u32 serving_drives(const unit_config& layout)
{
    return serving_map(layout) & ((u64{1} << MAX_DRIVES) - 1);
}

bool has_record_of(u32 unit, const unit_config& layout)
{
    for (u8 drive : set_bits(serving_drives(layout))) {
        if (rpi_record(drive).volume == unit)
            return true;
    }
    return false;
}

// ---- Commands in flight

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

namespace {

const char* yes_no(bool value)
{
    return value ? "TRUE" : "FALSE";
}

bool any_serving_assigned(const unit_config& layout)
{
    for (u8 drive : set_bits(serving_drives(layout))) {
        if (assigned(rpi_record(drive)))
            return true;
    }
    return false;
}

// Every member, through its replacement, has zeroed its range and has nothing in flight. `except` is not looked at.
bool unit_records_complete(const unit_config& layout, u32 except = NO_DRIVE)
{
    for (u8 member : members(layout)) {
        const u8 drive = layout.replacement_map[member];
        if (drive < MAX_DRIVES && drive != except && !is_complete(rpi_record(drive)))
            return false;
    }
    return true;
}

// A slot holds the block plus one; 0 is a free slot.
u8 count_in_flight(u32 drive)
{
    u8 count = 0;
    for (u64 slot : in_flight_from[drive])
        count += slot != 0;
    return count;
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
    rpi_drive_info& info = rpi_record(drive);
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
    rpi_drive_info& info = rpi_record(drive);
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
        rpi_record(drive).flags &= ~RPI_HALTED;
        if (!drive_params[drive].drive_present)
            continue;
        print_start(drive, unit, layout.drive_offset, current, layout.drive_offset + layout.blocks_per_drive);
        take_drive(drive, unit, layout, current);
        set_drive_state(layout, drive, DRIVE_OK);
    }
    add_surface_flags(layout, SURFACE_RPI_IN_PROGRESS);
    change_volume_state(static_cast<u8>(unit), VOLUME_RPI_ONGOING);
    UART_Print("RPI for unit U%02u has been started\n", unit);
}

void queue_unit(u32 unit, unit_config& layout)
{
    add_surface_flags(layout, SURFACE_RPI_IN_PROGRESS);
    UART_Print("RPI start for unit U%02u has been queued\n", unit);
    change_volume_state(static_cast<u8>(unit), VOLUME_RPI_PENDING);
}

// The first drive of the unit that another unit's initialisation holds, or NO_DRIVE.
u32 drive_held_by_other(const unit_config& layout)
{
    for (u8 drive : set_bits(serving_drives(layout))) {
        if (assigned(rpi_record(drive)))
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
        rpi_record(member).flags |= RPI_FAIL_PENDING;
        rpi_record(member).fail_reason = DRIVE_FAIL_PREDICTIVE;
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

// ---- The console

void print_unit_status(u8 unit, const unit_config& layout)
{
    if (volume_state_unlocked(layout) == VOLUME_RPI_PENDING) {
        UART_Print("    U%02u: Queued for RPI\n", unit);
        return;
    }
    u32 drive = NO_DRIVE;
    RPI_find_least_drive_progress(unit, drive);
    const rpi_drive_info none{};
    const rpi_drive_info& info = drive < MAX_DRIVES ? rpi_record(drive) : none;
    UART_Print("    U%02u: blocks_left=0x%llX, blocks=0x%llX least_progress_drive=D%03u\n", unit,
               info.end_block - info.curr_block, layout.blocks_per_drive, drive);
}

} // namespace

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
        for (u8 drive : set_bits(serving_drives(layout))) {
            rpi_record(drive).flags &= ~RPI_HALTED;
            if (rpi_record(drive).volume == unit)
                end_record(drive);
        }
        remove_surface_flags(layout, SURFACE_RPI_IN_PROGRESS);
        write_unlocked(layout.cv_ctl, static_cast<u8>(layout.cv_ctl & ~CV_REINITIALIZE));
        set_no_access_yet_zones(layout, 0);
        set_no_write_yet_zones(layout, 0);
        add_surface_flags(layout, SURFACE_INIT_COMPLETE);
        set_volume_state(layout, VOLUME_OK);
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
        set_drive_state(layout, drive, DRIVE_OK);
        return true;
    }
    if (layout.volume_state != VOLUME_RPI_ONGOING)
        return false;

    const rpi_drive_info& info = rpi_record(drive);
    if (assigned(info))
        UART_Print("RPI add drive has D%03u still with unit under RPI U%02u (possible spare replacement?)\n", drive,
                   info.volume);
    print_start(drive, unit, layout.drive_offset, layout.drive_offset, layout.drive_offset + layout.blocks_per_drive);
    rpi_record(drive).flags &= ~RPI_HALTED;
    take_drive(drive, unit, layout, layout.drive_offset);
    set_drive_state(layout, drive, DRIVE_OK);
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
    rpi_drive_info& info = rpi_record(drive);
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
    if (volume_state_unlocked(layout) != VOLUME_RPI_ONGOING)
        return;
    RPI_halt(unit);

    section_guard guard;
    // The initialisation may have ended since the look above.
    if (layout.volume_state != VOLUME_RPI_ONGOING)
        return;
    for (u8 drive : set_bits(serving_drives(layout))) {
        rpi_record(drive).flags &= ~RPI_HALTED;
        if (rpi_record(drive).volume == unit)
            end_record(drive);
    }
    remove_surface_flags(layout, SURFACE_RPI_IN_PROGRESS);
    surface_reinitialize(layout);
    set_volume_state(layout, VOLUME_OK);
    update_logical_unit_state(number);
    fail_predicted_members(layout);
    if (layout.volume_state == VOLUME_NEEDS_REBUILD)
        rebuild_needed = true;
    guard.leave();
    save_ris();
}

// ---- Pausing

void RPI_halt(u32 unit)
{
    auto busy = [unit] {
        for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
            const rpi_drive_info& info = rpi_record(drive);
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
            for (u8 drive : set_bits(serving_drives(current_layout(static_cast<u8>(unit)))))
                rpi_record(drive).flags |= RPI_HALTED;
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
    for (u8 drive : set_bits(serving_drives(current_layout(static_cast<u8>(unit)))))
        rpi_record(drive).flags &= ~RPI_HALTED;
}

// ---- Queries

bool RPI_undergoing_in_drive(u32 drive)
{
    return drive < MAX_DRIVES && rpi_initialized && assigned(rpi_record(drive));
}

u64 RPI_find_least_drive_progress(u32 unit, u32& drive)
{
    drive = NO_DRIVE;
    u64 least = RPI_NO_PROGRESS;
    if (!unit_in_use(unit))
        return least;
    for (u8 each : set_bits(serving_drives(current_layout(static_cast<u8>(unit))))) {
        const rpi_drive_info& info = rpi_record(each);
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
            if (volume_state_unlocked(layout) != VOLUME_RPI_ONGOING &&
                volume_state_unlocked(layout) != VOLUME_RPI_PENDING)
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
    const rpi_drive_info& info = rpi_record(static_cast<u32>(drive));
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
