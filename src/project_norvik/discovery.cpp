// Start-up discovery: the adapters scanned, every drive brought up and spun up, the enclosures set up and the
// configuration loaded, before PARSE takes a command.
//
// Nothing here is fatal. A drive that fails bring-up is left not present with its reason; an expander or a second
// domain, which this firmware does not serve, leaves the controller without drives. Commands go out from a task and
// are waited for; the presence flags change only inside the section.
#include "project_norvik/discovery.h"

#include "bkgnd/background.h"
#include "bkgnd/erase.h"
#include "cache/host_path.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/sense_info.h"
#include "core/spin_up.h"
#include "encl/discovery.h"
#include "encl/enclosure.h"
#include "encl/phy_errors.h"
#include "encl/reports.h"
#include "hal_norvik/bridge.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/api.h"
#include "pal/discovery.h"
#include "pal/manager.h"
#include "pal/task_management.h"
#include "parse/drive_errors.h"
#include "parse/event.h"
#include "platform/string.h"
#include "project_norvik/start.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/load.h"
#include "wire/ris.h"
#include "wire/scsi.h"

// Scans the adapters, brings each device up in two passes around a shared spin-up, and then either
// loads the configuration or gives every device up. do_disk_discovery drives the sequence: the
// scan fills the device table, get_discovered_device_info turns it into presence flags and
// parameters in drive_params, and expander_seen and the dual-domain test decide which way it ends.
// Later steps skip a drive whose presence flag an earlier step cleared, so the order of the steps
// matters. Bandwidth figures come last, because the SAS one needs the link rates of phys already
// brought up.
bool startup_discovery_complete;
bool dual_domain_detected;
bool allow_sep_sob;
u32 pci_bandwidth_MBs;
u32 sas_bandwidth_MBs;
u32 memory_bandwidth_MBs;

namespace {

constexpr u32 BRINGUP_BUFFER_SECTORS = 8;
constexpr u32 INQUIRY_PROBE_LENGTH = 4;
// Devices may return fewer bytes than this; failed_outright accepts such a short answer.
constexpr u32 SENSE_PROBE_LENGTH = 20;
constexpr u32 SPIN_UP_LIST_BYTES = 128;
constexpr u32 SPIN_UPS_AT_ONCE = 2;
constexpr u32 SPIN_UP_PAIR_GAP_TICKS = 200;
constexpr u32 READY_POLL_TICKS = 50;
// Compared with "greater than" after a sleep of 50 ticks. If commands took no time, the last poll
// would come at 4450 ticks and the sleep that reaches 4500 would end the wait.
constexpr u32 READY_POLL_LIMIT_TICKS = 4499;
constexpr u32 MS_PER_TICK = 1000 / TICKS_PER_SECOND;

// How a drive's LEDs start out.
constexpr u8 LED_CONTROL_DEFAULT = 0xA0;
constexpr u32 LED_STATE_DEFAULT = 1;

// A device that has gone: it answers no more.
constexpr event_kind EVENT_ENCLOSURE_GONE = {2, 9, 1};

// The thresholds at which a command counts as failed differ from step to step.
constexpr bool answered_badly(u8 result)
{
    return result > REQUEST_RECOVERED;
}

// Both timeouts mean that nothing answered at the position. Other failures still come from a
// device that is there, so they don't count as gone.
bool is_gone(u8 result, const physical_request& request)
{
    return request_failed(result) &&
           (request.iop_error == IOP_SELECTION_TIMEOUT || request.iop_error == IOP_COMMAND_TIMEOUT);
}

// A failure that is not a short answer.
bool failed_outright(u8 result, const physical_request& request)
{
    return answered_badly(result) && request.iop_error != IOP_DATA_UNDERRUN;
}

bool passive_hba()
{
    return nvram_passive_hba_mode();
}

// The background task's bring-up leaves a passive controller's drives alone.
bool sends_no_commands()
{
    return passive_hba() && current_task_id() == BKGND_TASK;
}

// A position marked as a replacement counts as empty here, so neither the zoning reset nor
// bring-up touches it.
bool in_use(u32 position)
{
    const PALDeviceInfo& device = pal_device(position);
    return device.present && !device.is_replacement;
}

// The callers hold the section, since both flags are shared with other tasks.
void forget_presence(drive_parameters& drive)
{
    drive.drive_present = false;
    drive.non_disk_device_present = false;
}

// Runs one command and waits for it, reusing the caller's request. The error fields of `request`
// describe the latest command, so they must be read before the next send.
u8 send(u32 drive, physical_request& request, u8 opcode, void* buffer = nullptr, u32 length = 0, u8 param = 0)
{
    return run_internal_command({.opcode = opcode,
                                 .drive = static_cast<u16>(drive),
                                 .param = param,
                                 .buffer = buffer,
                                 .length = length,
                                 .physical = &request});
}

// ---- Zoning: each drive reset on its own, unless it is sanitizing ----

bool is_sanitizing(u8 result, const physical_request& request)
{
    // Sense data is worth decoding only after a check condition; any other failure says nothing
    // about a sanitize.
    if (!request_failed(result) || request.iop_scsi_status != IOP_STATUS_CHECK_CONDITION)
        return false;
    const sense_info sense = get_sense_info(request);
    return erase_kcq_sanitize_in_progress(sense.key, sense.asc, sense.ascq);
}

void reset_zoned_drives(physical_request& request, u8* buffer)
{
    UART_Print("Zoning Active: reset individual devices...\n");
    for (u32 position = 0; position < MAX_DRIVES; position++) {
        if (!in_use(position) || !pal_device(position).is_sas_or_sata())
            continue;
        // Skipped before the INQUIRY as well as before the reset, so a sanitizing drive sees
        // nothing but the readiness test.
        if (is_sanitizing(test_unit_ready(position, request), request))
            continue;
        const u8 result = send(position, request, SCSI_INQUIRY, buffer, INQUIRY_PROBE_LENGTH);
        const bool unreachable = request.iop_error == IOP_SELECTION_TIMEOUT || request.iop_error == IOP_COMMAND_TIMEOUT;
        // Resets a device that fails, that can't be reached or that reports itself as a disk. One
        // that answers as another type, such as an enclosure, is left alone.
        if (failed_outright(result, request) || unreachable || buffer[0] == TYPE_DISK) {
            if (PAL_API_ResetDevice(position, ALL_PATHS) != PAL_OK)
                UART_Print("D%03u reset failed\n", position);
        }
    }
}

// ---- Presence ----

// Answers whether the position holds a device that bring-up goes on with.
bool note_presence(u32 position)
{
    section_guard guard;
    // Counts every position visited, empty ones included.
    PALMGR.bring_up_passes++;
    if (!in_use(position))
        return false;
    const device_type type = pal_device(position).DevType;
    // An enclosure gets the non-disk flag and still goes on through bring-up, while an expander or
    // SGPIO device is flagged and stops here.
    if (type == DEV_EXPANDER || type == DEV_SES || type == DEV_SGPIO)
        drive_params[position].non_disk_device_present = true;
    else
        drive_params[position].drive_present = true;
    return type != DEV_EXPANDER && type != DEV_SGPIO;
}

bool asks_for_sense(u32 position, physical_request& request, u8* buffer)
{
    u8 result = send(position, request, SCSI_REQUEST_SENSE, buffer, SENSE_PROBE_LENGTH);
    if (!failed_outright(result, request))
        return true;
    // A second try is pointless after a selection timeout. The caller sets the reason to
    // DRIVE_FAIL_NONE beforehand, so any other value was recorded during this bring-up and stands.
    if (request.iop_error == IOP_SELECTION_TIMEOUT || drive_params[position].init_failure_reason != DRIVE_FAIL_NONE)
        return false;
    result = send(position, request, SCSI_REQUEST_SENSE, buffer, SENSE_PROBE_LENGTH);
    return !failed_outright(result, request);
}

// Decides whether one position stays present. A failed step clears both presence flags, which
// keeps the drive out of spin-up and configuration loading. The section is taken just for the
// flags, after the commands have been waited for.
void bring_up_position(u32 position, physical_request& request, u8* buffer)
{
    if (!note_presence(position))
        return;
    drive_parameters& drive = drive_params[position];
    drive.DriveControlLed = LED_CONTROL_DEFAULT;
    drive.DriveActivity_OnlineLedState = LED_STATE_DEFAULT;
    drive.DriveFault_LocateLedState = LED_STATE_DEFAULT;
    drive.init_failure_reason = DRIVE_FAIL_NONE;
    // The drive stays flagged as present, with its LED defaults set but no parameters read.
    if (sends_no_commands())
        return;

    const u8 ready = test_unit_ready(position, request);
    // A device that is gone loses its presence but keeps DRIVE_FAIL_NONE: it counts as absent, not
    // as failed.
    if (request_failed(ready) && is_gone(ready, request)) {
        if (pal_device(position).DevType == DEV_SES)
            log_event(EVENT_ENCLOSURE_GONE, position);
        section_guard guard;
        forget_presence(drive);
        return;
    }
    // Here the firmware itself failed the command, so the drive is recorded as not reached.
    if (request.iop_error == IOP_FAILED_BY_FIRMWARE) {
        drive.init_failure_reason = DRIVE_FAIL_NOT_REACHED;
        section_guard guard;
        forget_presence(drive);
        return;
    }
    if (!asks_for_sense(position, request, buffer)) {
        drive.init_failure_reason = DRIVE_FAIL_NO_SENSE_ANSWER;
        section_guard guard;
        forget_presence(drive);
        return;
    }
    // Reads what a drive can tell before it spins; the rest waits for
    // get_drive_params_post_spinup.
    get_drive_params_pre_spinup(position, &request, buffer);
}

// ---- Spin-up ----

struct spin_up_list {
    u32 drives; // a bit for each drive that waits to become ready
};

// The reason is stored before presence is cleared, so whoever sees the drive go absent can already
// find out why.
void fail_spin_up(u32 drive)
{
    drive_params[drive].init_failure_reason = DRIVE_FAIL_SPIN_UP;
    section_guard guard;
    drive_params[drive].drive_present = false;
}

u32 not_ready_drives(physical_request& request)
{
    u32 listed = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!drive_params[drive].drive_present)
            continue;
        const u8 result = test_unit_ready(drive, request);
        const sense_info sense = get_sense_info(request);
        // Lists drives that answer "not ready", whatever the qualifier, as ascq is not looked at.
        // Drives that fail in another way are not listed, so they get no start command and are not
        // polled.
        if (request_failed(result) && sense.key == SENSE_NOT_READY && sense.asc == ASC_NOT_READY)
            listed |= bit(drive);
    }
    return listed;
}

void start_drives(spin_up_list& list, physical_request& request)
{
    u32 sent = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!has_bit(list.drives, drive) || !drive_params[drive].drive_present)
            continue;
        // Spreads the load of motors starting: the first two drives start at once, and a pause
        // comes before the third, the fifth and so on. A drive that refuses the command still
        // counts towards its pair.
        if (sent >= SPIN_UPS_AT_ONCE && sent % SPIN_UPS_AT_ONCE == 0)
            OS_sleep(SPIN_UP_PAIR_GAP_TICKS);
        sent++;
        // With the immediate bit the drive answers before it has spun up, so success here means
        // just that the start was accepted. poll_until_ready does the waiting.
        const u8 result = send(drive, request, SCSI_START_STOP_UNIT, nullptr, 0, PARAM_START | PARAM_IMMEDIATE);
        if (answered_badly(result)) {
            fail_spin_up(drive);
            sob_alert("Drive D%03u failed to respond to spinup command, failing...\n", drive);
            list.drives &= ~bit(drive);
        }
    }
}

// An expander's phy may still wait for leave to spin its drive up; a link reset ends that.
void release_stuck_expander_phys(const spin_up_list& list, physical_request& request, u8* buffer)
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!has_bit(list.drives, drive) || !drive_params[drive].drive_present)
            continue;
        const device_path& path = pal_device(drive).active();
        // A drive at one hop or fewer has no expander phy in between. The parent must be a valid
        // table position before its extension is read, so the range test has to come before the
        // flag test.
        if (path.hops <= 1 || path.parent >= MAX_DRIVES || !(pal_extension(path.parent).flags & EXP_NEEDS_NOTIFY_CHECK))
            continue;
        u8 stuck = 0;
        const u8 result = ChkExpndrNotifyEnableSpinupFailure(drive, &request, &get_thread_logical(), buffer, stuck);
        // A check that fails is treated like a stuck phy: the link is reset in both cases.
        if (answered_badly(result) || stuck != 0) {
            UART_Print("Sending LINK Reset to drive that has NOTIFY ENABLE SPINUP stuck. D%03u\n", drive);
            SendSmpPhyControlLinkReset(drive, &request, &get_thread_logical(), buffer);
        }
    }
}

void clear_ready_drives(spin_up_list& list, physical_request& request)
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!has_bit(list.drives, drive))
            continue;
        // A drive that has lost its presence is dropped as well, otherwise the poll would run to
        // its limit waiting for it. Readiness takes a fully good result; a recovered one leaves
        // the drive on the list.
        if (!drive_params[drive].drive_present || test_unit_ready(drive, request) == REQUEST_GOOD)
            list.drives &= ~bit(drive);
    }
}

// A drive that is not ready within the limit fails its spin-up.
void poll_until_ready(spin_up_list& list, physical_request& request)
{
    const u32 start = OS_time_get();
    // Tested once before the first sleep, so a list that is empty or already ready costs no delay.
    clear_ready_drives(list, request);
    while (list.drives != 0) {
        OS_sleep(READY_POLL_TICKS);
        // The limit is tested after the sleep and before the next poll, so a drive that became
        // ready during the final sleep still fails.
        if (OS_time_get() - start > READY_POLL_LIMIT_TICKS)
            break;
        clear_ready_drives(list, request);
    }
    UART_Print("Total TUR time taken = %ums\n", (OS_time_get() - start) * MS_PER_TICK);
    for (u32 drive : set_bits(list.drives)) {
        fail_spin_up(drive);
        sob_alert("Drive D%03u failed to complete spinup\n", drive);
    }
}

// Starts all waiting drives first and then waits for them together, so the total time follows the
// slowest drive and not the sum of them all.
void spin_up_drives(physical_request& request)
{
    auto* list = static_cast<spin_up_list*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, SPIN_UP_LIST_BYTES));
    xrram_desc* sector_desc = nullptr;
    u8* sector = XRRAM_Alloc(1, &sector_desc, 1);

    list->drives = not_ready_drives(request);
    start_drives(*list, request);
    release_stuck_expander_phys(*list, request, sector);
    poll_until_ready(*list, request);
    // Covers every drive still present, including those that were ready from the outset; those
    // that failed to spin up have lost their flag by now.
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (drive_params[drive].drive_present)
            get_drive_params_post_spinup(drive, request, sector);
    }

    __mem_free(MEM_SHRAM, list);
    XRRAM_Free(sector_desc);
}

// ---- Discovery ----

bool expander_seen()
{
    for (u32 position = 0; position < MAX_DRIVES; position++) {
        const drive_parameters& drive = drive_params[position];
        if (!drive.non_disk_device_present)
            continue;
        const bool enclosure_type = (drive.inquiry_data[0] & PERIPHERAL_TYPE_MASK) == TYPE_ENCLOSURE;
        if (pal_device(position).DevType == DEV_SES || enclosure_type)
            PALMGR.addFlags |= MGR_EXPANDER_SEEN;
    }
    return (PALMGR.addFlags & MGR_EXPANDER_SEEN) != 0;
}

// This firmware serves neither expanders nor a second domain: it gives up every device.
void disable_all_devices(bool because_of_expander)
{
    if (because_of_expander)
        sob_alert("Disabled all devices because Expander detected !!!\n\n");
    else
        sob_alert("Disabled all devices because DUAL DOMAIN DETECTED!!!\n\n");
    // The adapter is shut down before the manager is initialised again, as the shutdown still
    // needs the adapter's root.
    if (PALMGR.PALRootCount > 0)
        PAL_API_ShutdownAdapter(0);
    disable_hot_plug_events = 1;
    PAL_MGR_Init(PALMGR_init);
    vmk_Memset(&sas_enclosure, 0, sizeof(sas_enclosure));
    // Clears the presence flags along with all else, so later loops over drive_params find no
    // drives.
    vmk_Memset(drive_params, 0, MAX_DRIVES * sizeof(drive_parameters));
}

void load_configuration(void* sector)
{
    // A passive controller skips the monitor data but still loads its configuration.
    if (!passive_hba()) {
        for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
            if (!drive_params[drive].drive_present)
                continue;
            drive_params[drive].errors_logged_since_last_mp_save = 0;
            read_monitor_data(drive, ALL_DRIVES, nullptr, nullptr);
        }
    }
    load_config(false);
    device_info_init();
    allow_sep_sob = true;
    check_phy_DWORD_errors(sector);
}

// The steps build on one another: the scan finds devices, bring-up reads their parameters, and the
// enclosures are set up from those. startup_discovery_complete is set even when the devices are
// given up afterwards.
void scan_and_bring_up()
{
    xrram_desc* sector_desc = nullptr;
    u8* sector = XRRAM_Alloc(1, &sector_desc, 1);

    PAL_API_ScanDevices();
    get_discovered_device_info();
    initialize_sas_enclosures();
    startup_discovery_complete = true;
    check_phy_DWORD_errors(sector);

    const bool expander = expander_seen();
    // The dual-domain question is asked just when its answer matters: an expander already rules
    // the devices out, and a build that supports two domains has no need to ask.
    if (!expander && !dual_domain_supported)
        dual_domain_detected = PAL_API_IsDualDomain();
    if (expander || (!dual_domain_supported && dual_domain_detected))
        disable_all_devices(expander);
    else
        load_configuration(sector);

    XRRAM_Free(sector_desc);
}

// The figures are about 83% of what a link carries after 8b/10b coding: 6 Gb/s gives 600 MB/s and
// counts as 498. An unknown rate or a phy without a link adds 0.
u32 sas_rate_bandwidth(u8 rate)
{
    switch (rate) {
    case PHY_RATE_1_5G:
        return 124;
    case PHY_RATE_3G:
        return 249;
    case PHY_RATE_6G:
        return 498;
    case PHY_RATE_12G:
        return 996;
    default:
        return 0;
    }
}

void work_out_sas_bandwidth()
{
    sas_bandwidth_MBs = 0;
    // Bounded twice, by the phys the board has and by the size of the rate table. Four phys at 12
    // Gb/s add up to 3984.
    for (u32 phy = 0; phy < PALMGR.phy_count && phy < PHYS_PER_ADAPTER; phy++)
        sas_bandwidth_MBs += sas_rate_bandwidth(PALMGR.link_rate[phy]);
    UART_Print("sas_bandwidth_MBs = %d\n", sas_bandwidth_MBs);
    UART_Print("memory_bandwidth_MBs = %d\n", memory_bandwidth_MBs);
}

// The link as it was last logged.
struct pci_link {
    u8 speed;
    u8 width;
    u8 de_emphasis;
    bool operator==(const pci_link&) const = default;
};

// Starts as all zeros, so a link status that reads as speed 0 and width 0 counts as unchanged and
// logs nothing.
pci_link last_link;

constexpr u16 LINK_SPEED_MASK = 0x000F;
constexpr u16 LINK_WIDTH_SHIFT = 4;
constexpr u16 LINK_WIDTH_MASK = 0x3F;

} // namespace

void do_disk_discovery()
{
    // With no phy enabled the scan is skipped altogether, and startup_discovery_complete stays
    // false.
    if (pal_root(0)->phy_enable == 0)
        return;
    scan_and_bring_up();
    if (passive_hba())
        return;
    PCI_bandwidth_init();
    work_out_sas_bandwidth();
    cache_init(true);
    retrieve_startup_errors();
}

void get_discovered_device_info()
{
    physical_request& request = alloc_physical_request();
    xrram_desc* buffer_desc = nullptr;
    u8* buffer = XRRAM_Alloc(BRINGUP_BUFFER_SECTORS, &buffer_desc, 1);

    // Comes before any position is brought up, so that the reset can't undo the state that
    // bring-up establishes.
    if (PALMGR.zoning())
        reset_zoned_drives(request, buffer);
    for (u32 position = 0; position < MAX_DRIVES; position++)
        bring_up_position(position, request, buffer);
    if (!sends_no_commands())
        spin_up_drives(request);

    XRRAM_Free(buffer_desc);
    free_physical_request(request);
}

// Splits the link status into speed and width. A status of 0x1083 gives speed 3 and, from 0x108
// masked with 0x3F, width 8, hence 8 * 800 = 6400 MB/s.
void PCI_bandwidth_init()
{
    bridge_info info{};
    HAL_API_Bridge_GetInfo(info);
    const u16 status = info.pcie.link_status;
    // The bridge record carries no de-emphasis setting, so the link is taken to use the default of -6.0 dB.
    const pci_link link = {.speed = static_cast<u8>(status & LINK_SPEED_MASK),
                           .width = static_cast<u8>(status >> LINK_WIDTH_SHIFT & LINK_WIDTH_MASK),
                           .de_emphasis = 0};
    if (link == last_link)
        return;

    UART_Print("PCI device rev=0x%x lanes=%d rate=", info.revision_id, link.width);
    u32 per_lane = 0;
    switch (link.speed) {
    case 1:
        UART_Print("2.5 GT/s (%u MB/sec) ", link.width * 250u);
        // The planning figure is lower than the printed one for speeds 1 and 2: eight lanes at
        // speed 2 print 4000 MB/s but are counted as 3200.
        per_lane = 200;
        break;
    case 2:
        UART_Print("5.0 GT/s (%u MB/sec) ", link.width * 500u);
        per_lane = 400;
        break;
    case 3:
        UART_Print("8.0 GT/s (%u MB/sec) ", link.width * 800u);
        per_lane = 800;
        break;
    // An unrecognised speed leaves per_lane at 0, so the bandwidth becomes 0, which stands for
    // unknown.
    default:
        UART_Print("unknown (%u) ", link.speed);
        break;
    }
    UART_Print(link.de_emphasis ? "de-emphasis=-3.5dB\n" : "de-emphasis=-6.0dB\n");
    SetInitPCIParams(link.speed, link.de_emphasis);
    pci_bandwidth_MBs = link.width * per_lane;
    UART_Print("pci_bandwidth_MBs = %d\n", pci_bandwidth_MBs);
    last_link = link;
}
