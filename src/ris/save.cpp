// Writes the configuration to the drives.
//
// One save runs at a time, on what ris_restart reserved, so it never waits for a pool. Each round writes a snapshot
// taken inside the section, to all members at once. Both copies go out in one command, in order, so that a power cut
// can tear only one of them. A change meanwhile, such as a drive failed by the save itself, costs another round.
#include "bkgnd/erase.h"
#include "bkgnd/rebuild.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/spin_up.h"
#include "hal_norvik/bridge.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/task_id.h"
#include "parse/recover.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/disk_format.h"
#include "ris/drive_state.h"
#include "ris/metadata.h"
#include "ris/queries.h"
#include "util/version.h"

unlocked<bool> save_ris_needed;
bool save_ris_busy;
bool save_ris_again;
unlocked<u32> last_save_ris_time;
u32 drive_was_configured;
drive_bitmap legacy_copy_drive_map;
physical_request* ris_request;

namespace {

constexpr u32 MAX_PASSES = 9;
constexpr u32 MAX_PASSES_UNLESS_BUSY = 3;
constexpr u32 BUSY_PAUSE_TICKS = 50;
constexpr u32 LEGACY_SECTORS_CLEARED = 168;
constexpr u32 ONE_COPY = 1;
constexpr u32 BOTH_COPIES = 2;
constexpr u32 LARGEST_OLD_PARITY_STRIP = 512;
constexpr u32 OLD_UNIT_COUNT = 32;

physical_request* ris_recover_request;
physical_request* ris_req[MAX_DRIVES];
ris_image* save_ris_buffer; // zeros while copies are cleared, then the on-disk image
le<u32>* drive_id_buf;      // each drive's own number, which goes out ahead of the image that all share

// ---- The snapshot

u16 version_needed_by(const unit_config& layout)
{
    bool has_parity = layout.ft_mode == FT_RAID4 || layout.ft_mode == FT_RAID5;
    if (layout.ft_mode == FT_N_WAY_MIRROR)
        return RIS_VERSION_N_WAY_MIRROR;
    if (layout.data_dist_mode == DIST_PARITY_GROUPS)
        return RIS_VERSION_PARITY_GROUPS;
    if (has_parity && layout.distribution_factor > LARGEST_OLD_PARITY_STRIP)
        return RIS_VERSION_LARGE_STRIPS;
    return layout.logical_blocks > UINT32_MAX ? RIS_VERSION_LARGE_VOLUMES : RIS_VERSION_BASIC;
}

u16 version_needed()
{
    u16 version = RIS_VERSION_BASIC;
    if (global_ris->array_config.last_unit_in_use >= OLD_UNIT_COUNT)
        version = RIS_VERSION_MANY_UNITS;
    if (is_erase_needed() != 0)
        version = RIS_VERSION_ERASE;
    if (rebuild_running && read_unlocked(rp.blocks_left_to_rebuild) == REBUILD_POSITION_IS_LARGE)
        version = RIS_VERSION_LARGE_REBUILD;

    for (u8 unit : units_in_use()) {
        version = max(version, version_needed_by(current_layout(unit)));
        if (expand_pending(unit))
            version = max(version, version_needed_by(pre_expansion_layout(unit)));
    }
    return version;
}

void stamp_image()
{
    global_ris->header.version = version_needed();
    global_ris->header.length = ris_length(min<u32>(global_ris->array_config.last_unit_in_use + 1, MAX_UNITS));

    ris_controller& ctlr = global_ris->ctlr;
    ctlr.pci_subsystem_id = GetPCISubsystemID();
    ctlr.firmware_revision = fw_rev_major * 100 + fw_rev_minor;
    ctlr.firmware_build = fw_build_num;
    vmk_Memcpy(ctlr.board_serial_number, board_serial_number, sizeof(ctlr.board_serial_number));
}

u32 all_members()
{
    u32 drives = 0;
    for (u8 unit : units_in_use())
        drives |= serving_map(current_layout(unit)) | serving_map(*get_logical_data(unit));
    return drives;
}

u32 working_members()
{
    u32 drives = 0;
    for (u8 drive : set_bits(all_members() & present_drives())) {
        if (read_unlocked(global_ris->array_config.drive_state[drive]) != DRIVE_FAILED)
            drives |= bit(drive);
    }
    return drives;
}

// While a unit is FAILED, its spares take the configuration too. Its members may all be gone, and a spare is then the
// one drive left that knows which of them were lost: without it, a member that comes back with the copy it had before
// it left would be taken at the next start for one that never missed a write.
u32 spares_of_failed_units()
{
    u32 drives = 0;
    for (u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        if (volume_state_unlocked(layout) == VOLUME_FAILED)
            drives |= layout.spare_bitmap.drives();
    }
    return drives & present_drives() & ~all_members();
}

u32 drives_to_write()
{
    return working_members() | spares_of_failed_units();
}

// Returns the drives that are to get it.
u32 take_snapshot()
{
    section_guard guard;
    stamp_image();
    vmk_Memcpy(save_ris_buffer, global_ris, RIS_SIZE);
    u32 drives = drives_to_write();
    drive_was_configured |= drives;
    guard.leave();

    encode_ris(*save_ris_buffer);
    return drives;
}

// ---- Phases: one command to each of several drives, with retries

enum class phase : u8 {
    test_ready,
    clear_copies,
    clear_legacy_copy,
    write_out_cleared,
    write_copies,
    write_out_copies,
};

u8 failure_reason_of(phase step)
{
    if (step == phase::test_ready)
        return DRIVE_FAIL_NOT_READY_FOR_SAVE;
    return step == phase::write_copies || step == phase::write_out_copies ? DRIVE_FAIL_SAVING_RIS
                                                                          : DRIVE_FAIL_CLEARING_RIS;
}

void send_command(u8 opcode, u8 drive, logical_request& logical, physical_request& request)
{
    request.request_type = PHYSICAL_SCSI;
    internal_cmd command = {.opcode = opcode, .drive = drive, .logical = &logical, .physical = &request};
    internal_command(command);
}

void send(phase step, u8 drive, logical_request& logical)
{
    constexpr u32 PREFIX_SIZE = offsetof(ris_header, reserved_2);
    physical_request* request = ris_req[drive];
    u8* bytes = reinterpret_cast<u8*>(save_ris_buffer);

    switch (step) {
    case phase::test_ready:
        send_command(SCSI_TEST_UNIT_READY, drive, logical, *request);
        break;
    case phase::write_out_cleared:
    case phase::write_out_copies:
        send_command(SCSI_SYNCHRONIZE_CACHE_10, drive, logical, *request);
        break;
    case phase::clear_copies:
        metadata_write_no_wait(drive, RIS_FIRST_COPY_SECTOR, 0, nullptr, RIS_SIZE, bytes, request, &logical,
                               BOTH_COPIES);
        break;
    case phase::clear_legacy_copy:
        metadata_write_no_wait(drive, RIS_LEGACY_SECTOR, 0, nullptr, LEGACY_SECTORS_CLEARED * SECTOR_SIZE, bytes,
                               request, &logical, ONE_COPY);
        break;
    case phase::write_copies:
        metadata_write_no_wait(drive, RIS_FIRST_COPY_SECTOR, PREFIX_SIZE, &drive_id_buf[drive], RIS_SIZE - PREFIX_SIZE,
                               bytes + PREFIX_SIZE, request, &logical, BOTH_COPIES);
        break;
    }
}

void send_and_wait(phase step, u32 drives)
{
    logical_request& logical = get_thread_logical();
    // Each send sets the shared logical request up anew, so none may complete before the last has gone out.
    section_guard guard;
    logical.physical_count = std::popcount(drives);
    for (u8 drive : set_bits(drives))
        send(step, drive, logical);
    guard.leave();
    suspend_until_complete();
}

bool was_busy(const physical_request& request)
{
    return !request_succeeded(request.driver_status) && request.iop_scsi_status == IOP_STATUS_BUSY;
}

bool has_failed(phase step, const physical_request& request)
{
    // Any answer but BUSY shows that the drive is there; the test mostly serves to take its unit attention.
    if (step == phase::test_ready && request.iop_error == IOP_DEVICE_STATUS)
        return was_busy(request);
    return !request_succeeded(request.driver_status);
}

void note_outcome(phase step, u8 drive)
{
    section_guard guard;
    bool written = !request_failed(ris_req[drive]->driver_status);
    if (step == phase::write_copies)
        drive_params[drive].risHasZeros = false;
    else if (step == phase::clear_copies && written)
        drive_params[drive].risHasZeros = true;
    else if (step == phase::clear_legacy_copy && written)
        legacy_copy_drive_map.clear(drive);
}

// Returns whether the drive gets another pass.
bool handle_failure(phase step, u8 drive, u32 pass)
{
    physical_request& request = *ris_req[drive];
    if (step != phase::test_ready && current_task_id() == ERROR_TASK) {
        process_errors(request, nullptr, *ris_recover_request);
        return has_failed(step, request);
    }
    if (pass < (was_busy(request) ? MAX_PASSES : MAX_PASSES_UNLESS_BUSY))
        return true;

    fail_drive(drive, &request, failure_reason_of(step));
    if (step != phase::test_ready) {
        section_guard guard;
        save_ris_again = true;
    }
    return false;
}

void run_phase(phase step, u32 drives)
{
    for (u32 pass = 1; pass <= MAX_PASSES && drives != 0; pass++) {
        send_and_wait(step, drives);

        bool any_busy = false;
        for (u8 drive : set_bits(drives)) {
            note_outcome(step, drive);
            any_busy |= was_busy(*ris_req[drive]);
        }
        if (any_busy && pass < MAX_PASSES)
            OS_sleep(BUSY_PAUSE_TICKS);

        for (u8 drive : set_bits(drives)) {
            if (!drive_params[drive].drive_present || !has_failed(step, *ris_req[drive]) ||
                !handle_failure(step, drive, pass))
                drives &= ~bit(drive);
        }
    }
}

// ---- A round

bool superseded()
{
    section_guard guard;
    return save_ris_again;
}

// A sleeping drive that is known to be blank is left to sleep.
u32 drives_to_disturb()
{
    u32 drives = present_drives();
    for (u8 drive : set_bits(drives)) {
        if (drive_params[drive].isDriveSpunDown && drive_params[drive].risHasZeros)
            drives &= ~bit(drive);
    }
    return drives;
}

// Idle spares, but those of a failed unit, and former members must not vote at the next start.
u32 take_drives_to_clear()
{
    section_guard guard;
    if (save_ris_again)
        return 0;

    u32 drives = drive_was_configured;
    for (u8 unit : units_in_use())
        drives |= current_layout(unit).spare_bitmap.drives();
    drives &= drives_to_disturb() & ~all_members() & ~spares_of_failed_units();
    drive_was_configured &= ~drives;
    return drives;
}

void spin_up(u32 drives)
{
    for (u8 drive : set_bits(drives)) {
        if (drive_params[drive].isDriveSpunDown)
            RequestDriveSpinUpOrDown(drive, SPIN_UP, ris_req[drive], save_ris_buffer);
    }
}

// The count stands still while the cache waits to be restored: its data belongs to the configuration as it was.
void count_update()
{
    if (cache_restore_pending())
        return;
    u32 count = ++global_ris->array_config.update_count;
    cache_store_update_count(count);
}

// Where the configuration lets the drives cache what they take, a save is written only once it is out of their
// caches. Otherwise a power cut would take it from the members that keep their caches, while a drive that was flushed
// for its own reasons, such as a rebuild's target, kept the newer copy alone. A drive that cannot write its cache out
// is one that cannot take the save. A drive whose write failed has been dealt with already.
void write_out_caches(phase step, u32 drives)
{
    if (!drive_write_caches_allowed())
        return;
    for (u8 drive : set_bits(drives)) {
        const drive_parameters& params = drive_params[drive];
        if (!params.drive_present || !params.write_cache_is_enabled || request_failed(ris_req[drive]->driver_status))
            drives &= ~bit(drive);
    }
    run_phase(step, drives);
}

void run_round()
{
    run_phase(phase::test_ready, drives_to_disturb());

    u32 to_clear = take_drives_to_clear();
    spin_up(to_clear);
    spin_up(drives_to_write());
    vmk_Memset(save_ris_buffer, 0, RIS_SIZE);
    run_phase(phase::clear_copies, to_clear);
    run_phase(phase::clear_legacy_copy, drives_to_write() & legacy_copy_drive_map.drives());
    write_out_caches(phase::write_out_cleared, to_clear);

    if (superseded())
        return;
    count_update();
    const u32 written = take_snapshot();
    run_phase(phase::write_copies, written);
    write_out_caches(phase::write_out_copies, written);
}

void mirror_signatures_in_nvram()
{
    local_nvram_contents.config_signature = global_ris->array_config.configuration_signature;
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        local_nvram_contents.unit_signature(unit) = unit_in_use(unit) ? current_layout(unit).cfg_sig : 0;
    save_local_nvram();
}

// The event and completion tasks would wait for themselves.
bool can_save_here()
{
    task_id task = current_task_id();
    return task != PAL_EVENT_TASK && task != CMPLT_TASK && task != NO_TASK &&
           !read_unlocked(IoPathVars.driver_disabled);
}

} // namespace

void ris_restart()
{
    global_ris = nullptr;
    ris_request = &alloc_physical_request();
    ris_recover_request = &alloc_physical_request();
    for (physical_request*& request : ris_req)
        request = &alloc_physical_request();

    xrram_desc* never_freed = nullptr;
    save_ris_buffer = reinterpret_cast<ris_image*>(XRRAM_Alloc(RIS_SECTORS, &never_freed, 1));
    drive_id_buf = mem_alloc_zeroed<le<u32>>(MEM_SHRAM, MEM_NO_WAIT, MAX_DRIVES);
    if (save_ris_buffer == nullptr || drive_id_buf == nullptr)
        LOCKUP(LU_RIS_MALLOC_ERROR);
    for (u8 drive = 0; drive < MAX_DRIVES; drive++)
        drive_id_buf[drive] = drive;
}

void stage_loaded_ris()
{
    if (global_ris != nullptr)
        vmk_Memcpy(save_ris_buffer, global_ris, RIS_SIZE);
}

bool saved_longer_ago_than(u32 ticks)
{
    return last_save_ris_time == 0 || OS_time_get() - last_save_ris_time > ticks;
}

void save_ris()
{
    section_guard guard;
    last_save_ris_time = OS_time_get();
    if (global_ris == nullptr)
        return;
    if (IoPathVars.abnormal_volume_state) {
        UART_Print("SAVE_RIS aborted due to abnormal_volume_state\n");
        return;
    }
    save_ris_needed = !can_save_here();
    if (save_ris_needed)
        return;

    save_ris_again = true;
    if (save_ris_busy)
        return;

    save_ris_busy = true;
    while (save_ris_again) {
        save_ris_again = false;
        section_pause pause;
        run_round();
    }
    mirror_signatures_in_nvram();
    save_ris_busy = false;
}

void save_owed_ris()
{
    if (!save_ris_needed || global_ris == nullptr || IoPathVars.abnormal_volume_state || threads_should_stop ||
        !can_save_here())
        return;
    save_ris();
    // Another task's save was running: its next round carries the change.
    auto saving = [] {
        section_guard guard;
        return save_ris_busy;
    };
    while (saving() && !read_unlocked(IoPathVars.driver_disabled) && !threads_should_stop)
        OS_sleep(1);
}
