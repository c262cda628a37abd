// START STOP UNIT, the polling that follows it, and the help that a drive behind an expander may need.
#include "core/spin_up.h"

#include "bkgnd/background.h"
#include "ciss/config_table.h"
#include "core/command_means.h"
#include "core/drive_params.h"
#include "core/sense_info.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "parse/error_classes.h"
#include "parse/recover.h"
#include "wire/smp.h"

namespace {

constexpr u32 TRIES = 3;
constexpr u32 START_SECONDS = 45;
constexpr u32 START_SECONDS_AFTER_TIMEOUT = 8;
constexpr u32 POLL_INTERVAL_TICKS = 50;
constexpr u32 SHORT_POLL_TICKS = 5 * TICKS_PER_SECOND;
constexpr u32 LONG_POLL_TICKS = 45 * TICKS_PER_SECOND;
constexpr u8 FINAL_STATE = 0xFF; // as the log has always shown it

u8 phy_on_parent(u32 drive)
{
    const device_path& path = pal_device(drive).active();
    const u32 phy = path.parent_phys.lowest();
    return phy < pal_device(path.parent).phy_count ? phy : 0;
}

bool is_behind_expander(u32 drive)
{
    const device_path& path = pal_device(drive).active();
    return path.hops > 1 && path.parent < MAX_DRIVES;
}

bool smp_accepted(const command_means& means, u8 result)
{
    return request_succeeded(result) && view_as<smp_response_header>(means.smp_response()).result == SMP_ACCEPTED;
}

u8 ask_whether_phy_waits(u32 drive, command_means& means, u8& stuck)
{
    const smp_phy_request frame = {{SMP_REQUEST_FRAME, SMP_DISCOVER, 0, 0}, {}, phy_on_parent(drive), {}};
    const u8 result =
        means.run_smp(pal_device(drive).active().parent, &frame, sizeof(frame), sizeof(smp_discover_response));
    if (smp_accepted(means, result))
        stuck = view_as<smp_discover_response>(means.smp_response()).waits_for_spin_up;
    return result;
}

u8 reset_link(u32 drive, command_means& means)
{
    const u32 expander = pal_device(drive).active().parent;
    const smp_phy_control_request frame = {
        {SMP_REQUEST_FRAME, SMP_PHY_CONTROL, 0, 0}, {}, phy_on_parent(drive), SMP_PHY_LINK_RESET, {}};
    const u8 result = means.run_smp(expander, &frame, sizeof(frame), sizeof(smp_response_header));
    if (!smp_accepted(means, result))
        UART_Print("\n...Phy control fatal error: Expander D%03u, Phy=%u\n\n", expander, frame.phy);
    return result;
}

// One change of a drive's spindle, and how it has gone so far.
struct spin_change {
    u32 drive;
    command_means& means;
    u8 result = REQUEST_GOOD;
    bool link_reset_due = false;

    bool drive_present() const { return drive_params[drive].drive_present; }

    bool not_ready_because(u8 qualifier) const
    {
        const sense_info sense = get_sense_info(means.physical);
        return request_failed(result) && sense.key == SENSE_NOT_READY && sense.asc == ASC_NOT_READY &&
               sense.ascq == qualifier;
    }
};

void check_expander(spin_change& change)
{
    if (!is_behind_expander(change.drive) ||
        (pal_extension(pal_device(change.drive).active().parent).flags & EXP_NEEDS_NOTIFY_CHECK) == 0)
        return;
    u8 stuck = 0;
    const u8 result = ask_whether_phy_waits(change.drive, change.means, stuck);
    change.link_reset_due = !request_succeeded(result) || stuck != 0;
}

// A SATA drive is started by reading from it, so an unreadable block shows that it spins.
bool met_bad_block(const physical_request& request)
{
    const sense_info sense = get_sense_info(request);
    return sense.key == SENSE_MEDIUM_ERROR &&
           (sense.asc == ASC_UNRECOVERED_READ_ERROR || sense.asc == ASC_RECORD_NOT_FOUND);
}

// True when the drive has started, or is starting, and is to be polled.
bool start(spin_change& change)
{
    const command_means& means = change.means;
    const bool sata = pal_device(change.drive).DevType == DEV_SATA;
    u8 param = PARAM_START | PARAM_KEEP_REQUEST_TYPE | (sata ? 0 : PARAM_IMMEDIATE);
    u32 seconds = START_SECONDS;

    for (u32 i = 0; i < TRIES && (i == 0 || change.drive_present()); i++) {
        means.physical.timeout_value = seconds;
        means.logical.request_type = REQ_OWN_TIMEOUT;
        change.result = means.run(change.drive, {.opcode = SCSI_START_STOP_UNIT, .param = param});
        if (!request_failed(change.result))
            return change.result == REQUEST_GOOD;
        if (sata && met_bad_block(means.physical)) {
            change.result = REQUEST_RECOVERED;
            return false;
        }
        if (change.not_ready_because(ASCQ_BECOMING_READY) || change.not_ready_because(ASCQ_SPINUP_NOTIFY_REQUIRED))
            return true;

        const bool waited_in_vain = (param & PARAM_IMMEDIATE) == 0 && means.physical.iop_error == IOP_COMMAND_TIMEOUT;
        seconds = waited_in_vain ? START_SECONDS_AFTER_TIMEOUT : START_SECONDS;
        param &= ~PARAM_IMMEDIATE;
    }
    return false;
}

// Until the drive is ready or gone, the time is up, or `enough` says so.
template <typename Condition>
void poll(spin_change& change, u32 ticks, Condition enough)
{
    const u32 began = OS_time_get();
    do {
        change.result = change.means.run(change.drive, {.opcode = SCSI_TEST_UNIT_READY});
        if (change.result == REQUEST_GOOD || !change.drive_present() || enough())
            return;
        OS_sleep(POLL_INTERVAL_TICKS);
    } while (OS_time_get() - began < ticks);
}

void spin_up(spin_change& change)
{
    drive_params[change.drive].isDriveSpunDown = false;
    check_expander(change);
    if (!start(change))
        return;

    if (change.link_reset_due && is_behind_expander(change.drive)) {
        change.result = reset_link(change.drive, change.means);
        change.link_reset_due = false;
    }
    if (!change.drive_present())
        return;

    // Only a drive that says it is on its way gets the long wait.
    const auto becoming_ready = [&] { return change.not_ready_because(ASCQ_BECOMING_READY); };
    poll(change, SHORT_POLL_TICKS, becoming_ready);
    if (change.drive_present() && (becoming_ready() || change.not_ready_because(ASCQ_SPINUP_NOTIFY_REQUIRED)))
        poll(change, LONG_POLL_TICKS, [] { return false; });
}

void spin_down(spin_change& change)
{
    u32 tries = 0;
    do {
        change.result = change.means.run(change.drive, {.opcode = SCSI_START_STOP_UNIT, .param = PARAM_IMMEDIATE});
    } while (request_failed(change.result) && change.drive_present() && ++tries < TRIES);

    if (!request_failed(change.result))
        drive_params[change.drive].isDriveSpunDown = true;
}

void report(const spin_change& change)
{
    const sense_info sense = get_sense_info(change.means.physical);
    UART_Print("    expndr D%03u drive=D%03u\n", pal_device(change.drive).active().parent, change.drive);
    UART_Print("    status=0x%X  ssuState=0x%X  ssuFlag=0x%X  KCQ=0x%1X:%02X:%02X\n\n", change.result, FINAL_STATE,
               change.link_reset_due, sense.key, sense.asc, sense.ascq);
}

} // namespace

u8 RequestDriveSpinUpOrDown(u32 drive, spin_direction direction, physical_request* request, void* buffer)
{
    command_means means(request, current_task_id() == ERROR_TASK ? recover_logical : nullptr, buffer);
    spin_change change = {drive, means};
    if (direction == SPIN_UP)
        spin_up(change);
    else
        spin_down(change);

    if (change.result != REQUEST_GOOD)
        report(change);
    return change.result;
}

u8 ChkExpndrNotifyEnableSpinupFailure(u32 drive, physical_request* request, logical_request* logical, void* buffer,
                                      u8& stuck)
{
    command_means means(request, logical, buffer);
    const u8 result = ask_whether_phy_waits(drive, means, stuck);
    sanitize_physical(means.physical);
    return result;
}

u8 SendSmpPhyControlLinkReset(u32 drive, physical_request* request, logical_request* logical, void* buffer)
{
    command_means means(request, logical, buffer);
    const u8 result = reset_link(drive, means);
    sanitize_physical(means.physical);
    return result;
}

void SpinDownInternalDrives()
{
    const u32 drives = present_drives() & positions_between(0, PALMGR.max_direct_attached);
    if (drives == 0)
        return;

    physical_request* requests[MAX_DRIVES] = {};
    for (u8 drive : set_bits(drives))
        requests[drive] = &alloc_physical_request();
    logical_request& logical = alloc_logical_request();
    logical.physical_count = std::popcount(drives);

    for (u8 drive : set_bits(drives)) {
        internal_cmd stop = {
            .opcode = SCSI_START_STOP_UNIT,
            .drive = drive,
            .param = PARAM_IMMEDIATE,
            .logical = &logical,
            .physical = requests[drive],
        };
        internal_command(stop);
    }
    suspend_until_complete();

    for (u8 drive : set_bits(drives))
        free_physical_request(*requests[drive]);
    free_logical_request(logical);
}

void spin_down_drives()
{
    background_suspend();
    SpinDownInternalDrives();
    OS_sleep(TICKS_PER_SECOND);
    ciss_cfg_tbl.power_conservation |= CISS_POWER_DRIVES_SPUN_DOWN;
    UART_Print("All internal drives spun down per host request.\n");
}
