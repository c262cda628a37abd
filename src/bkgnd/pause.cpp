// Stopping the background task's drive I/O: for the firmware's own callers, for the host, and for the unload.
//
// A suspender sets its reason and waits until the loop answers from its pause point; from then on no step of a long
// operation runs until the reason is cleared. The reasons are plain flags: whoever clears one releases all of its
// suspenders.
#include "bkgnd/background.h"
#include "bkgnd/drive_health.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "bkgnd/surface.h"
#include "core/drive_params.h"
#include "encl/discovery.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "encl/phy_errors.h"
#include "encl/reports.h"
#include "log/log.h"
#include "os/clock.h"
#include "pal/api.h"
#include "pal/discovery.h"
#include "pal/manager.h"
#include "parse/media_errors.h"
#include "parse/parse_task.h"
#include "platform/string.h"
#include "project_norvik/discovery.h"
#include "resource/memory_pools.h"

u8 disable_hot_plug_events;
shared_flag background_pause;
shared_flag background_paused;
shared_flag host_background_pause;
shared_flag host_background_paused;
shared_flag disabled_background_paused;
u32 sep_scan_flag;

namespace {

constexpr u32 RESCAN_SETTLE_TICKS = 1000;
constexpr u32 RESUME_SETTLE_TICKS = 100;

// Keeps the host's I/O moving meanwhile. The background task may itself wait for a console command that this task
// would have to run, and is then as good as parked.
void wait_until_parked(const shared_flag& acknowledgement)
{
    if (acknowledgement)
        return;
    while (!acknowledgement && !background_waiting_for_cli_bmic) {
        dispatch_ready_logicals();
        OS_sleep(1);
    }
}

bool discovery_left_controller_without_drives()
{
    return (!dual_domain_supported && dual_domain_detected) || (PALMGR.addFlags & MGR_EXPANDER_SEEN) != 0;
}

// A box keeps the buffers that its discovery took, and would take new ones after a clear.
void release_box_buffers(enclosure& box)
{
    if (box.enclosure_status != nullptr)
        __mem_free(MEM_SHRAM, box.enclosure_status);
    if (box.bay_device_map != nullptr)
        __mem_free(MEM_SHRAM, box.bay_device_map);
}

void forget_all_devices()
{
    for (enclosure& box : sas_enclosure)
        release_box_buffers(box);
    vmk_Memset(sas_enclosure, 0, sizeof(sas_enclosure));
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        drive_parameters& record = drive_params[drive];
        if (record.addnl_inq_data != nullptr)
            __mem_free(MEM_LPRAM, record.addnl_inq_data);
        reset_drive_params(record);
    }
}

// Hot-plug events were dropped while the host had the background stopped: find every device anew.
void rediscover_devices()
{
    UART_Print("host_background_resume: delay.\n");
    OS_sleep(RESCAN_SETTLE_TICKS);
    PAL_MGR_Init(PALMGR_init);
    forget_all_devices();
    disable_hot_plug_events = 0;
    UART_Print("calling PAL_API_ScanDevice()\n");
    PAL_API_ScanDevices();
    get_discovered_device_info();
    initialize_sas_enclosures();
    check_phy_DWORD_errors(nullptr);
    display_discovered_device_info();
    check_phy_DWORD_errors(nullptr);
    update_drive_leds(ALL_DRIVE_LEDS);
}

} // namespace

void background_suspend()
{
    background_pause = true;
    wait_until_parked(background_paused);
    RPI_halt(ALL_UNITS);
}

void background_resume()
{
    RPI_resume(ALL_UNITS);
    background_pause = false;
}

command_result bmic_background_suspend(logical_request& request)
{
    host_background_pause = true;
    wait_until_parked(host_background_paused);
    if (request.block == 1)
        disable_hot_plug_events = HOT_PLUG_PAUSED;
    RPI_halt(ALL_UNITS);
    UART_Print("host background disk suspend (disable_hot_plug=%u)\n", disable_hot_plug_events);
    return COMMAND_COMPLETE;
}

command_result bmic_background_resume(logical_request& /*request*/)
{
    UART_Print("host_background_resume (disable_hot_plug=%u, sep_scan=%u)\n", disable_hot_plug_events, sep_scan_flag);
    if ((disable_hot_plug_events & (HOT_PLUG_PAUSED | HOT_PLUG_EVENT_MISSED)) != 0 && sep_scan_flag == 0) {
        // Discovery keeps such a controller without drives; a rescan would only find the same again.
        if (discovery_left_controller_without_drives())
            return COMMAND_COMPLETE;
        rediscover_devices();
    }
    sep_scan_flag = 0;
    RPI_resume(ALL_UNITS);
    host_background_pause = false;
    OS_sleep(RESUME_SETTLE_TICKS);
    return COMMAND_COMPLETE;
}

void background_resume_on_cfg_tbl_update()
{
    host_background_pause = false;
}

void background_assume_primary()
{
    surface_restart();
    rebuild_restart();
    chkblk_restart();
    vmk_Memset(&blink_data, 0, sizeof(blink_data));
    mon_perf_needed = true;
    mon_perf_running = false;
    bmp_physical_drive = 0;
    host_background_pause = false;
}
